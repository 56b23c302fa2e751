// Storage of node rows: what the trust chain does not carry about an enrolled node (its name,
// tags, machine hash, information document, key expiry, removal), written after an enrollment
// is approved and read by the key-expiry warnings. The chain stays the record of which nodes a
// workspace trusts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::store {

inline const Error ErrNodeRepositoryNoDatabase =
    Error::New("store: node repository has no database");

// The mail template of a node key expiry warning.
inline constexpr std::string_view kNodeKeyExpiringTemplate = "node_key_expiring";

// A node row as the enrollment approval writes it.
struct Node {
  std::string ID;
  std::string WorkspaceID;
  std::string Name;
  std::vector<std::string> Tags;  // empty is stored as the empty array
  std::string MachineHash;
  std::string Info;     // raw JSON; empty is stored as {}
  std::string Version;  // empty is stored as NULL
  std::optional<Time> KeyExpiresAt;
  Time CreatedAt{};  // the zero time stands for the time of the write

  friend bool operator==(const Node&, const Node&) = default;
};

// One warning to send: an expiring node and one live member of its workspace.
struct ExpiringNodeMailTarget {
  std::string NodeID;
  std::string WorkspaceID;
  std::string NodeName;
  Time KeyExpiresAt{};
  std::string UserID;
  std::string UserEmail;
  std::string UserLocale;

  friend bool operator==(const ExpiringNodeMailTarget&, const ExpiringNodeMailTarget&) = default;
};

// Holds the process's Store and nothing else; safe to share between threads. Each operation is
// exactly one transaction.
class NodeRepository {
 public:
  explicit NodeRepository(const Store* store) : store_(store) {}

  // Inserts the row; a taken node id or an unknown workspace fails and writes nothing.
  Status Create(const Context& ctx, const Node& node) const;
  // Sets removed_at without a guard, so a second removal moves the time; an unknown id is no
  // error.
  Status SetRemoved(const Context& ctx, std::string_view node_id, Time at) const;
  // A live node, or nullopt when the id names no row or a removed one.
  Result<std::optional<Node>> Get(const Context& ctx, std::string_view node_id) const;
  // Of the workspace's live nodes with that machine hash whose key expired by `now`, the one
  // whose key expired last.
  Result<std::optional<Node>> FindExpiredByMachineHash(const Context& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view machine_hash,
                                                       Time now) const;
  // Live nodes whose key expires in (now, now + window], one target per live member of the
  // node's workspace, earliest expiry first; a node already warned of for that expiry is left
  // out.
  Result<std::vector<ExpiringNodeMailTarget>> ListExpiringForMail(const Context& ctx, Time now,
                                                                  Duration window) const;
  // Queues one warning mail. The id is the outbox's primary key, so a second enqueue of the same
  // id fails and stores nothing.
  Status EnqueueExpiryMail(const Context& ctx, std::string_view mail_id, std::string_view to_email,
                           std::string_view locale, std::string_view params, Time created_at) const;

 private:
  const Store* store_;
};

inline NodeRepository NewNodeRepository(const Store* store) { return NodeRepository(store); }

}  // namespace brimoth::store
