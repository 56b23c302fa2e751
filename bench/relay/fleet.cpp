/*
 * Turns a workspace index into test key numbers and those into one chain. Node keys and the
 * workspace's own device keys start from separate number ranges. BuildChain puts the whole chain
 * through a single ChainBuilder, so the order of its calls is the order of the entries.
 */
#include "bench/relay/fleet.hpp"

#include <cstdio>

#include "src/trust/testing/builder.hpp"

namespace brimoth::relaybench {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

std::string WorkspaceID(int w) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "w_01BENCHRE%015d", w);
  return buf;
}

// Each workspace has a block of 100,000 numbers, so n must stay below that: w = 2, n = 7 gives
// 10,200,007.
std::uint32_t NodeKeyNumber(int w, int n) {
  return 10'000'000u + static_cast<std::uint32_t>(w) * 100'000u + static_cast<std::uint32_t>(n);
}

std::string NodeID(int w, int n) { return TestKey::FromNumber(NodeKeyNumber(w, n)).NodeID(); }

WorkspaceChain BuildChain(int w, const FleetShape& shape, Time start, int later) {
  WorkspaceChain out{WorkspaceID(w), {}, {}};
  ChainBuilder b(out.id, start);
  const std::uint32_t base = 50'000'000u + static_cast<std::uint32_t>(w) * 100'000u;
  const TestKey root = TestKey::FromNumber(base + 1);
  const auto byRoot = AsDevice(root);
  b.Genesis(root, TestKey::FromNumber(base + 2));
  std::vector<std::string> nodes;
  for (int n = 0; n < shape.nodesPerWorkspace; ++n) {
    const TestKey k = TestKey::FromNumber(NodeKeyNumber(w, n));
    b.AddNode(byRoot, k);
    nodes.push_back(k.NodeID());
  }
  std::vector<std::string> devices;
  std::uint32_t nextDevice = base + 10;
  auto housekeeping = [&](std::size_t i) -> std::string {
    if (i % 50 == 0) b.Advance(std::chrono::seconds(1));
    switch (i % 3) {
      case 1: {
        const TestKey k = TestKey::FromNumber(nextDevice++);
        devices.push_back(k.DeviceID());
        return b.AddDevice(byRoot, k);
      }
      // As i counts up from zero, this revokes the device added one step earlier.
      case 2:
        if (!devices.empty()) {
          std::string id = devices.back();
          devices.pop_back();
          return b.RevokeDevice(byRoot, id);
        }
        [[fallthrough]];
      default:
        return b.SetNode(byRoot, nodes[i % nodes.size()], "user" + std::to_string(i), std::nullopt);
    }
  };
  // Genesis and node entries count towards chainLength; if they already reach it, no housekeeping
  // is added.
  std::size_t i = 0;
  while (b.Entries().size() < static_cast<std::size_t>(shape.chainLength)) housekeeping(i++);
  // Taken before the later entries are signed, because the builder's list grows with each SetNode.
  out.entries = b.Entries();
  for (int k = 0; k < later; ++k) {
    out.later.push_back(b.SetNode(byRoot, nodes[static_cast<std::size_t>(k) % nodes.size()],
                                  "later" + std::to_string(k), std::nullopt));
  }
  return out;
}

}  // namespace brimoth::relaybench
