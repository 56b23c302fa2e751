// Test-only construction of signed trust entries of every kind, for the engine's own tests and
// for every later subsystem's. Entries are drafted as JSON objects, so a test can break any
// member before signing.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::trust::testing {

// Who signs an entry: the key and the signer member it names.
struct TestSigner {
  const TestKey* key;
  std::string type;
  std::string id;
};
TestSigner AsDevice(const TestKey& key);
TestSigner AsNode(const TestKey& key);
TestSigner AsRecovery(const TestKey& key);

// Exact time form of entries.
std::string EntryTime(Time t);

// The fixed time the engine's tests start their chains at: 2024-06-01T00:00:00Z.
Time T0();

DeviceRec MakeDeviceRec(const TestKey& key, Time added_at, std::string name = "laptop",
                        std::string platform = "linux");
// The x25519 member is 32 bytes derived from the key.
NodeRec MakeNodeRec(const TestKey& key, std::string hostname = "host",
                    std::string machine_hash = "mh");

boost::json::object ToJSON(const DeviceRec& rec);
boost::json::object ToJSON(const NodeRec& rec);

boost::json::object GenesisBody(const DeviceRec& root, std::string_view recovery_pub);
boost::json::object AddDeviceBody(const DeviceRec& device, std::string_view via,
                                  std::optional<Time> cooldown_until);
boost::json::object RevokeDeviceBody(std::string_view device_id, std::string_view reason = "lost");
boost::json::object AddNodeBody(const NodeRec& node, std::optional<std::string> replaces,
                                std::string_view default_user, std::optional<Time> key_expires_at);
// Absent optionals leave the member out; key_expires_at holding nullopt writes null.
boost::json::object SetNodeBody(std::string_view node_id,
                                std::optional<std::string> default_user = std::nullopt,
                                std::optional<std::optional<Time>> key_expires_at = std::nullopt);
boost::json::object RemoveNodeBody(std::string_view node_id);
boost::json::object SetApproverBody(std::string_view node_id, bool approver);
boost::json::object RotateRecoveryBody(std::string_view recovery_pub);

// Signs `entry` (every member but "sig") with `key` for "trust-entry" and returns the entry's
// JSON text with its "sig".
std::string SignEntry(const boost::json::object& entry, const TestKey& key);

// Writes the entries of one chain in order, keeping seq, prev and ts. Its time is the ts of the
// next entry; it moves only when told.
class ChainBuilder {
 public:
  ChainBuilder(std::string ws, Time start);

  const std::string& WS() const { return ws_; }
  Time Now() const { return now_; }
  void SetNow(Time t) { now_ = t; }
  void Advance(Duration d) { now_ += std::chrono::duration_cast<Time::duration>(d); }

  std::int64_t NextSeq() const { return static_cast<std::int64_t>(entries_.size()); }
  const std::string& Head() const { return head_; }
  // The accepted entries, in order.
  const std::vector<std::string>& Entries() const { return entries_; }

  // The unsigned next entry: v 1, ws, seq, prev, ts, kind, body and signer.
  boost::json::object Draft(std::string_view kind, boost::json::object body,
                            const TestSigner& signer) const;
  // Signs the next entry without moving on (for entries a test expects to be refused).
  std::string Sign(std::string_view kind, boost::json::object body, const TestSigner& signer) const;
  // Signs the next entry and moves on to it.
  std::string Append(std::string_view kind, boost::json::object body, const TestSigner& signer);
  // Takes `entry_text` as the next entry and moves on to it.
  void Accept(const std::string& entry_text);

  // Typical entries, each appended. `root` is named "root"; devices and nodes get default names.
  std::string Genesis(const TestKey& root, const TestKey& recovery);
  // Via the signer's type, with the cooldown the rules want for it.
  std::string AddDevice(const TestSigner& by, const TestKey& device);
  std::string RevokeDevice(const TestSigner& by, std::string_view device_id);
  // Key expiry ts + 180 days.
  std::string AddNode(const TestSigner& by, const TestKey& node,
                      std::optional<std::string> replaces = std::nullopt,
                      std::string_view default_user = "admin");
  std::string SetNode(const TestSigner& by, std::string_view node_id,
                      std::optional<std::string> default_user,
                      std::optional<std::optional<Time>> key_expires_at);
  std::string RemoveNode(const TestSigner& by, std::string_view node_id);
  std::string SetApprover(const TestSigner& by, std::string_view node_id, bool approver);
  std::string RotateRecovery(const TestSigner& by, const TestKey& recovery);

  // The bodies the typical entries use, for drafting variants of them.
  boost::json::object AddDeviceBodyFor(const TestSigner& by, const TestKey& device) const;
  boost::json::object AddNodeBodyFor(const TestKey& node, std::optional<std::string> replaces,
                                     std::string_view default_user) const;

 private:
  std::string ws_;
  Time now_;
  std::string head_;
  std::vector<std::string> entries_;
};

}  // namespace brimoth::trust::testing
