/*
 * Grows a chain by cycling on a counter, with the builder's own entry count as the stop, so
 * entries already there, such as the genesis, count too.
 */
#include "bench/common/chain.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/trust/testing/keys.hpp"

namespace brimoth::bench {

void AddHousekeeping(trust::testing::ChainBuilder& b, const trust::testing::TestSigner& by,
                     std::uint32_t first_key, std::size_t count) {
  using trust::testing::TestKey;
  std::vector<std::string> nodes;
  std::uint32_t next = first_key;
  for (std::size_t i = 0; b.Entries().size() < count; ++i) {
    if (i % 50 == 0) b.Advance(std::chrono::seconds(1));
    if (i % 4 == 0 || nodes.empty()) {
      TestKey k = TestKey::FromNumber(next++);
      b.AddNode(by, k);
      nodes.push_back(k.NodeID());
    } else if (i % 4 == 1) {
      b.AddDevice(by, TestKey::FromNumber(next++));
    } else {
      // Round 0 always enrolls a node, so the modulus is never zero. At i = 7 two nodes exist and
      // nodes[1] is changed.
      b.SetNode(by, nodes[i % nodes.size()], "user" + std::to_string(i), std::nullopt);
    }
  }
}

}  // namespace brimoth::bench
