// The state a replayed chain produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "src/base/clock.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/shared_map.hpp"

namespace brimoth::trust {

// How long a node key stays valid after its "add_node".
inline constexpr std::chrono::seconds kNodeKeyLifetime{15552000};  // 180 days
// How long a device added by another device or the recovery key must wait before it may sign
// a dangerous operation.
inline constexpr std::chrono::seconds kDeviceCooldown{86400};  // 24 hours

// The key expiry an "add_node" signed at `t` must carry.
inline Time NodeKeyExpiry(Time t) { return t + kNodeKeyLifetime; }

struct Device {
  DeviceRec Record;
  bool Active = false;
  std::optional<Instant> CooldownUntil;  // absent: no cooldown

  // Active and out of its cooldown at `t`; a cooldown ends at exactly its end time.
  bool CooledAt(Time t) const {
    return Active &&
           (!CooldownUntil || std::chrono::floor<std::chrono::seconds>(t) >= *CooldownUntil);
  }

  friend bool operator==(const Device&, const Device&) = default;
};

struct Node {
  NodeRec Record;
  bool Active = false;
  bool Approver = false;
  std::string DefaultUser;
  std::optional<Instant> KeyExpiresAt;  // absent: the key never expires

  // Active with a key valid at `t`; a key is expired at exactly its expiry time.
  bool ActiveAt(Time t) const {
    return Active && (!KeyExpiresAt || std::chrono::floor<std::chrono::seconds>(t) < *KeyExpiresAt);
  }

  friend bool operator==(const Node&, const Node&) = default;
};

// Ordered by id. A chain's states at successive heads share every record that did not change
// between them, so a state costs what its entries changed and is safe to keep and read without
// the chain.
using DeviceMap = SharedMap<Device>;
using NodeMap = SharedMap<Node>;

struct State {
  std::string WS;
  std::int64_t Seq = -1;  // -1 while the chain is empty
  std::string Head;       // hash text of the last entry; empty while the chain is empty
  Instant TS{};           // ts of the last entry; the epoch while the chain is empty
  DeviceMap Devices;      // every device ever added, active or not
  NodeMap Nodes;          // every node ever added, active or not
  std::string RecoveryPub;
  bool Forked = false;  // a valid conflicting entry was offered; never cleared

  friend bool operator==(const State&, const State&) = default;
};

}  // namespace brimoth::trust
