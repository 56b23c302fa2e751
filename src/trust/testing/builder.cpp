/*
 * Builds trust entries as signed JSON text and links them into a chain, leaving the chain's rules
 * to whoever replays it. A body function makes the members specific to a kind, Draft wraps them
 * with the chain's position and time, and SignEntry turns the draft into text with its signature.
 * Append runs Draft, Sign and Accept in that order. Accept alone moves the chain on, so drafting
 * or signing repeatedly before it yields rival entries for the same position.
 */
#include "src/trust/testing/builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/base/crypto.hpp"
#include "src/base/timefmt.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/state.hpp"

namespace brimoth::trust::testing {

// Keeps a pointer to `key`, not a copy, so the key must outlive the signer.
TestSigner AsDevice(const TestKey& key) { return {&key, "device", key.DeviceID()}; }
TestSigner AsNode(const TestKey& key) { return {&key, "node", key.NodeID()}; }
// The id is a fixed word, not one derived from the key, so after a rotation the signer member
// reads the same and only the signature tells the keys apart.
TestSigner AsRecovery(const TestKey& key) { return {&key, "recovery", "recovery"}; }

std::string EntryTime(Time t) { return FormatRFC3339(t); }

Time T0() { return FromUnixSeconds(1717200000); }

DeviceRec MakeDeviceRec(const TestKey& key, Time added_at, std::string name, std::string platform) {
  return DeviceRec{key.DeviceID(), key.Public(), std::move(name), std::move(platform),
                   EntryTime(added_at)};
}

NodeRec MakeNodeRec(const TestKey& key, std::string hostname, std::string machine_hash) {
  // Hashing the public key text yields 32 bytes that are the same on each run for the same key.
  // They do not come from an x25519 key pair, so tests have no private half to go with them.
  crypto::Digest x = crypto::Sha256("x25519 " + key.Public());
  return NodeRec{key.NodeID(), key.Public(), sig::Encode(x), std::move(hostname),
                 std::move(machine_hash)};
}

boost::json::object ToJSON(const DeviceRec& rec) {
  return {{"id", rec.ID},
          {"ed25519", rec.Ed25519},
          {"name", rec.Name},
          {"platform", rec.Platform},
          {"added_at", rec.AddedAt}};
}

boost::json::object ToJSON(const NodeRec& rec) {
  return {{"id", rec.ID},
          {"ed25519", rec.Ed25519},
          {"x25519", rec.X25519},
          {"hostname", rec.Hostname},
          {"machine_hash", rec.MachineHash}};
}

namespace {

// Absent becomes an explicit JSON null, so a member written through this is present either way.
boost::json::value OptionalTime(std::optional<Time> t) {
  if (!t) return nullptr;
  return boost::json::string(EntryTime(*t));
}

}  // namespace

boost::json::object GenesisBody(const DeviceRec& root, std::string_view recovery_pub) {
  return {{"root_device", ToJSON(root)}, {"recovery_pub", recovery_pub}};
}

boost::json::object AddDeviceBody(const DeviceRec& device, std::string_view via,
                                  std::optional<Time> cooldown_until) {
  return {
      {"device", ToJSON(device)}, {"via", via}, {"cooldown_until", OptionalTime(cooldown_until)}};
}

boost::json::object RevokeDeviceBody(std::string_view device_id, std::string_view reason) {
  return {{"device_id", device_id}, {"reason", reason}};
}

// Both `replaces` and `key_expires_at` are written even when absent, as null; SetNodeBody instead
// drops what it is not given.
boost::json::object AddNodeBody(const NodeRec& node, std::optional<std::string> replaces,
                                std::string_view default_user, std::optional<Time> key_expires_at) {
  boost::json::object body{{"node", ToJSON(node)}, {"default_user", default_user}};
  // Both arms are wrapped in a JSON value because the conditional needs one common type.
  body["replaces"] = replaces ? boost::json::value(*replaces) : boost::json::value(nullptr);
  body["key_expires_at"] = OptionalTime(key_expires_at);
  return body;
}

boost::json::object SetNodeBody(std::string_view node_id, std::optional<std::string> default_user,
                                std::optional<std::optional<Time>> key_expires_at) {
  boost::json::object body{{"node_id", node_id}};
  if (default_user) body["default_user"] = *default_user;
  // The outer optional decides whether the member exists, the inner one whether it is null or a
  // time. Passing std::nullopt omits it, while an outer optional that holds an empty inner one
  // writes null.
  if (key_expires_at) body["key_expires_at"] = OptionalTime(*key_expires_at);
  return body;
}

boost::json::object RemoveNodeBody(std::string_view node_id) { return {{"node_id", node_id}}; }

boost::json::object SetApproverBody(std::string_view node_id, bool approver) {
  return {{"node_id", node_id}, {"approver", approver}};
}

boost::json::object RotateRecoveryBody(std::string_view recovery_pub) {
  return {{"recovery_pub", recovery_pub}};
}

std::string SignEntry(const boost::json::object& entry, const TestKey& key) {
  boost::json::object signed_entry = entry;
  // An entry that was signed before may be passed in again after a change. Its old signature has
  // to go first, since the new one covers the entry without "sig".
  signed_entry.erase("sig");
  std::string sig = key.Sign("trust-entry", boost::json::serialize(signed_entry));
  signed_entry["sig"] = sig;
  return boost::json::serialize(signed_entry);
}

ChainBuilder::ChainBuilder(std::string ws, Time start) : ws_(std::move(ws)), now_(start) {}

boost::json::object ChainBuilder::Draft(std::string_view kind, boost::json::object body,
                                        const TestSigner& signer) const {
  boost::json::object e;
  e["v"] = 1;
  e["ws"] = ws_;
  // Position and link come from the accepted entries: an empty chain gives seq 0 and a null prev,
  // and after two entries the draft has seq 2 and the hash of the second as prev.
  e["seq"] = NextSeq();
  e["prev"] = entries_.empty() ? boost::json::value(nullptr) : boost::json::value(head_);
  e["ts"] = EntryTime(now_);
  e["kind"] = kind;
  e["body"] = std::move(body);
  // Only the type and id go into the entry. The key is used by Sign alone, so a test can name one
  // signer and sign with the key of another.
  e["signer"] = boost::json::object{{"type", signer.type}, {"id", signer.id}};
  return e;
}

std::string ChainBuilder::Sign(std::string_view kind, boost::json::object body,
                               const TestSigner& signer) const {
  return SignEntry(Draft(kind, std::move(body), signer), *signer.key);
}

std::string ChainBuilder::Append(std::string_view kind, boost::json::object body,
                                 const TestSigner& signer) {
  // Signing has to come before Accept, which changes the seq and prev that the draft reads.
  std::string text = Sign(kind, std::move(body), signer);
  Accept(text);
  return text;
}

// Needs only that the text hashes; its seq, prev and ts are not compared with the chain. The time
// stays where it is, so the next entry has the same ts unless the caller moves it.
void ChainBuilder::Accept(const std::string& entry_text) {
  auto hash = Hash(entry_text);
  if (!hash) {
    std::fputs("trust testing: accepted entry does not hash\n", stderr);
    std::abort();
  }
  // Changes together with `entries_`: Draft takes prev from one and seq from the other, so
  // updating just one would break the next link.
  head_ = *hash;
  entries_.push_back(entry_text);
}

// Meant for an empty builder, which is not checked: later on, the entry would get a seq above 0
// and a prev. The root device signs the entry that introduces it, and its added_at equals the
// entry's ts, as both come from `now_`.
std::string ChainBuilder::Genesis(const TestKey& root, const TestKey& recovery) {
  return Append(kKindGenesis, GenesisBody(MakeDeviceRec(root, now_, "root"), recovery.Public()),
                AsDevice(root));
}

boost::json::object ChainBuilder::AddDeviceBodyFor(const TestSigner& by,
                                                   const TestKey& device) const {
  std::optional<Time> cooldown;
  // A device added by a node gets a null cooldown, one added by another signer type gets 24 hours.
  // With the time at T0, a device signer writes an end of 2024-06-02T00:00:00Z.
  if (by.type != "node") cooldown = now_ + kDeviceCooldown;
  return AddDeviceBody(MakeDeviceRec(device, now_), by.type, cooldown);
}

std::string ChainBuilder::AddDevice(const TestSigner& by, const TestKey& device) {
  return Append(kKindAddDevice, AddDeviceBodyFor(by, device), by);
}

std::string ChainBuilder::RevokeDevice(const TestSigner& by, std::string_view device_id) {
  return Append(kKindRevokeDevice, RevokeDeviceBody(device_id), by);
}

boost::json::object ChainBuilder::AddNodeBodyFor(const TestKey& node,
                                                 std::optional<std::string> replaces,
                                                 std::string_view default_user) const {
  // The expiry is fixed from the current time, so draft the body before moving the clock, or it no
  // longer matches the entry's ts. At T0 it is 2024-11-28T00:00:00Z, 180 days later.
  return AddNodeBody(MakeNodeRec(node), std::move(replaces), default_user, NodeKeyExpiry(now_));
}

std::string ChainBuilder::AddNode(const TestSigner& by, const TestKey& node,
                                  std::optional<std::string> replaces,
                                  std::string_view default_user) {
  return Append(kKindAddNode, AddNodeBodyFor(node, std::move(replaces), default_user), by);
}

std::string ChainBuilder::SetNode(const TestSigner& by, std::string_view node_id,
                                  std::optional<std::string> default_user,
                                  std::optional<std::optional<Time>> key_expires_at) {
  return Append(kKindSetNode, SetNodeBody(node_id, std::move(default_user), key_expires_at), by);
}

std::string ChainBuilder::RemoveNode(const TestSigner& by, std::string_view node_id) {
  return Append(kKindRemoveNode, RemoveNodeBody(node_id), by);
}

std::string ChainBuilder::SetApprover(const TestSigner& by, std::string_view node_id,
                                      bool approver) {
  return Append(kKindSetApprover, SetApproverBody(node_id, approver), by);
}

// The builder does not remember the recovery key, so the caller must pass the new one to
// AsRecovery for later entries.
std::string ChainBuilder::RotateRecovery(const TestSigner& by, const TestKey& recovery) {
  return Append(kKindRotateRecovery, RotateRecoveryBody(recovery.Public()), by);
}

}  // namespace brimoth::trust::testing
