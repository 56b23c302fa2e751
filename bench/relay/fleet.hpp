// The relay benchmark's fleet, derived from numbers, so that the bench server and the load
// client agree on every workspace, node and key without exchanging any: workspace w holds nodes
// 0 .. nodes-1, each with the test key of NodeKeyNumber(w, n), in a chain of `chainLength`
// entries signed by the workspace's root device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/clock.hpp"

namespace brimoth::relaybench {

struct FleetShape {
  int workspaces = 20;
  int nodesPerWorkspace = 100;
  int chainLength = 1000;
};

std::string WorkspaceID(int w);
std::uint32_t NodeKeyNumber(int w, int n);
std::string NodeID(int w, int n);

struct WorkspaceChain {
  std::string id;
  std::vector<std::string> entries;
  // Signed entries that continue the chain, appended one by one by the push scenario.
  std::vector<std::string> later;
};

// Genesis, one add_node per node, then ordinary housekeeping (node settings, devices added and
// revoked) up to `chainLength` entries; `later` more entries follow. Entries are dated from
// `start`, an hour or so before now, so every key is valid for the run.
WorkspaceChain BuildChain(int w, const FleetShape& shape, Time start, int later);

}  // namespace brimoth::relaybench
