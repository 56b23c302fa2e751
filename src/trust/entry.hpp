// Trust chain entries: the member-by-member format, the kind-specific bodies, the key records,
// the exact time form, and the entry hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/trust/code.hpp"

namespace brimoth::trust {

// An instant of a chain, in whole seconds. A chain may legally hold any year from 0000 to 9999,
// beyond the range of Time (nanoseconds, years 1677 to 2262), so what it reports keeps this
// type; compare a Time with it after std::chrono::floor<std::chrono::seconds>.
using Instant = std::chrono::sys_seconds;

// Signer types.
inline constexpr std::string_view kSignerDevice = "device";
inline constexpr std::string_view kSignerNode = "node";
inline constexpr std::string_view kSignerRecovery = "recovery";

// Entry kinds.
inline constexpr std::string_view kKindGenesis = "genesis";
inline constexpr std::string_view kKindAddDevice = "add_device";
inline constexpr std::string_view kKindRevokeDevice = "revoke_device";
inline constexpr std::string_view kKindAddNode = "add_node";
inline constexpr std::string_view kKindSetNode = "set_node";
inline constexpr std::string_view kKindRemoveNode = "remove_node";
inline constexpr std::string_view kKindSetApprover = "set_approver";
inline constexpr std::string_view kKindRotateRecovery = "rotate_recovery";

struct Signer {
  std::string Type;
  std::string ID;
};

// One entry as parsed. Members beyond these stay in the entry's text (so the signature and the
// hash cover them) but are not decoded.
struct Entry {
  std::int64_t V = 0;
  std::string WS;
  std::int64_t Seq = 0;
  std::optional<std::string> Prev;  // null in the first entry
  std::string TS;
  std::string Kind;
  std::string Body;  // the body object as canonical JSON text
  ::brimoth::trust::Signer Signer;
  std::string Sig;
};

struct DeviceRec {
  std::string ID;
  std::string Ed25519;
  std::string Name;
  std::string Platform;
  std::string AddedAt;

  friend bool operator==(const DeviceRec&, const DeviceRec&) = default;
};

struct NodeRec {
  std::string ID;
  std::string Ed25519;
  std::string X25519;
  std::string Hostname;
  std::string MachineHash;

  friend bool operator==(const NodeRec&, const NodeRec&) = default;
};

// A body of any kind: only the members of the entry's kind are filled.
struct Body {
  DeviceRec Root;                            // genesis: root_device
  std::string RecoveryPub;                   // genesis, rotate_recovery
  DeviceRec Device;                          // add_device
  std::string Via;                           // add_device
  std::optional<std::string> CooldownUntil;  // add_device
  std::string DeviceID;                      // revoke_device
  std::string Reason;                        // revoke_device
  NodeRec Node;                              // add_node
  std::optional<std::string> Replaces;       // add_node
  std::string NodeID;                        // set_node, remove_node, set_approver
  std::string DefaultUser;                   // add_node, set_node
  std::optional<std::string> KeyExpiresAt;   // add_node, set_node
  bool Approver = false;                     // set_approver
  // set_node's optional members: whether each was present.
  bool HasDefaultUser = false;
  bool HasKeyExpiresAt = false;
  // Every member of the body object, extra ones included: name to canonical JSON value. The key
  // records appear reduced to their five members.
  std::map<std::string, std::string> Fields;
};

// Parses one entry; every refusal is "trust_json". The text must pass the signing framing's
// canonical check, carry every member with its JSON type, and have a body of its kind's shape
// (any unknown kind parses with any object body).
Result<Entry> Parse(std::string_view raw);

// The kind-specific body of a parsed entry; every refusal is "trust_json".
Result<Body> ParseBody(const Entry& entry);

// The entry's hash: unpadded base64url of the SHA-256 of its canonical text, "sig" included.
// The same for every spelling of one entry.
Result<std::string> Hash(std::string_view raw);

// A time in the exact form of entries ("2024-02-29T23:59:59Z": UTC, whole seconds, letter Z);
// any other text is "trust_time". Years 0000 to 9999 are accepted, each instant exactly.
Result<Instant> ParseTime(std::string_view text);

// Ok when `public_key` may enter a chain: unpadded base64url of 32 bytes, a canonical encoding
// and not one of the small-order points; otherwise "trust_id".
Status ChainPublicKey(std::string_view public_key);

}  // namespace brimoth::trust
