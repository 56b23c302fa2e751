// The statements of node records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A whole row of nodes, in column order.
struct Node {
  std::string NodeID;
  std::string WorkspaceID;
  std::string Name;
  std::vector<std::string> Tags;
  std::string MachineHash;
  db::Json Info;
  db::NullText Version;
  db::Json LastStatus;
  db::Timestamp LastSeenAt;
  // NULL keeps the node out of both the expired-node search and the expiry warnings.
  db::Timestamp KeyExpiresAt;
  // NULL while the node is live.
  db::Timestamp RemovedAt;
  db::Timestamp CreatedAt;

  bool operator==(const Node&) const = default;
};

// Holds the same nine values that come back in CreateNodeRow. Last status, last-seen time and
// removal time have no place here, since later calls write them.
struct CreateNodeParams {
  std::string NodeID;
  std::string WorkspaceID;
  std::string Name;
  std::vector<std::string> Tags;
  // Not unique: nodes of one workspace may share it, so a search by it can meet several rows.
  std::string MachineHash;
  db::Json Info;
  db::NullText Version;
  db::Timestamp KeyExpiresAt;
  db::Timestamp CreatedAt;
};

// The nine columns a node is created with.
struct CreateNodeRow {
  std::string NodeID;
  std::string WorkspaceID;
  std::string Name;
  std::vector<std::string> Tags;
  std::string MachineHash;
  db::Json Info;
  db::NullText Version;
  db::Timestamp KeyExpiresAt;
  db::Timestamp CreatedAt;

  bool operator==(const CreateNodeRow&) const = default;
};

using FindExpiredNodeByMachineHashRow = CreateNodeRow;

struct FindExpiredNodeByMachineHashParams {
  std::string WorkspaceID;
  std::string MachineHash;
  // Supplied by the caller, so the search does not depend on the database clock.
  db::Timestamp Now;
};

// One node paired with one member of its workspace; the node fields repeat for each further
// member.
struct ListExpiringNodesForMailRow {
  std::string NodeID;
  std::string WorkspaceID;
  std::string NodeName;
  db::Timestamp KeyExpiresAt;
  std::string UserID;
  std::string UserEmail;
  std::string UserLocale;

  bool operator==(const ListExpiringNodesForMailRow&) const = default;
};

// The half-open window lets adjoining ranges meet without overlap: with (10:00, 11:00] and (11:00,
// 12:00], a key that expires at 11:00 falls in the first alone.
struct ListExpiringNodesForMailParams {
  db::Timestamp After;     // key expiry strictly after this
  db::Timestamp NotAfter;  // and at or before this
};

struct SetNodeRemovedParams {
  std::string NodeID;
  db::Timestamp RemovedAt;
};

struct UpdateNodeLastSeenParams {
  std::string NodeID;
  db::Timestamp LastSeenAt;
};

// Name and tags signal "no change" differently because an empty tag list is a real value, which
// clears the tags, while an empty name is not.
struct UpdateNodeMetadataParams {
  std::string Name;                              // empty keeps the stored name
  std::optional<std::vector<std::string>> Tags;  // absent keeps the stored tags
  std::string NodeID;
};

struct UpdateNodeStatusParams {
  std::string NodeID;
  db::Json LastStatus;
  db::Timestamp LastSeenAt;
  db::NullText Version;  // NULL keeps the stored version; an empty valid text replaces it
};

class NodeQueries {
 public:
  explicit NodeQueries(DBTX& db) : db_(&db) {}

  Result<CreateNodeRow> CreateNode(const Context& ctx, const CreateNodeParams& arg);
  Result<FindExpiredNodeByMachineHashRow> FindExpiredNodeByMachineHash(
      const Context& ctx, const FindExpiredNodeByMachineHashParams& arg);
  Result<Node> GetNodeAnyStatusByID(const Context& ctx, std::string_view node_id);
  Result<Node> GetNodeByID(const Context& ctx, std::string_view node_id);
  Result<std::vector<ListExpiringNodesForMailRow>> ListExpiringNodesForMail(
      const Context& ctx, const ListExpiringNodesForMailParams& arg);
  Result<std::vector<Node>> ListNodesByWorkspace(const Context& ctx, std::string_view workspace_id);
  Status SetNodeRemoved(const Context& ctx, const SetNodeRemovedParams& arg);
  Status UpdateNodeLastSeen(const Context& ctx, const UpdateNodeLastSeenParams& arg);
  // Returns the row as it stands after the change; a removed node gives db::ErrNoRows and stays as
  // it was.
  Result<Node> UpdateNodeMetadata(const Context& ctx, const UpdateNodeMetadataParams& arg);
  Status UpdateNodeStatus(const Context& ctx, const UpdateNodeStatusParams& arg);

 private:
  // Borrowed, not owned; a copy of this object works on the same DBTX.
  DBTX* db_;
};

}  // namespace brimoth::queries
