// Statements of node records. Removal is a time stamp: the look-ups of live nodes test
// removed_at, while status and last-seen writes reach removed rows too.
#include "src/central/store/queries/nodes.hpp"

namespace brimoth::queries {
namespace {

// The column list, the placeholders and the args array in CreateNode must keep one order, and the
// RETURNING list must match ScanCreateNodeRow. The last status, last-seen and removal columns are
// neither set nor returned here.
constexpr std::string_view kCreateNode = R"sql(-- name: CreateNode :one
INSERT INTO nodes (node_id, workspace_id, name, tags, machine_hash, info, version,
                   key_expires_at, created_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING node_id, workspace_id, name, tags, machine_hash, info, version, key_expires_at,
          created_at)sql";

// Of the workspace's live nodes on that machine whose key has expired by $3, the latest to
// expire.
constexpr std::string_view kFindExpiredNodeByMachineHash =
    R"sql(-- name: FindExpiredNodeByMachineHash :one
SELECT n.node_id, n.workspace_id, n.name, n.tags, n.machine_hash, n.info, n.version,
       n.key_expires_at, n.created_at
FROM nodes n
WHERE n.workspace_id = $1
  AND n.machine_hash = $2
  AND n.removed_at IS NULL
  AND n.key_expires_at IS NOT NULL
  AND n.key_expires_at <= $3
ORDER BY n.key_expires_at DESC
LIMIT 1)sql";

// Has no test of removed_at, so a removed node is still found, with its removal time in the row.
constexpr std::string_view kGetNodeAnyStatusByID = R"sql(-- name: GetNodeAnyStatusByID :one
SELECT node_id, workspace_id, name, tags, machine_hash, info, version, last_status,
       last_seen_at, key_expires_at, removed_at, created_at
FROM nodes
WHERE node_id = $1)sql";

constexpr std::string_view kGetNodeByID = R"sql(-- name: GetNodeByID :one
SELECT node_id, workspace_id, name, tags, machine_hash, info, version, last_status,
       last_seen_at, key_expires_at, removed_at, created_at
FROM nodes
WHERE node_id = $1 AND removed_at IS NULL)sql";

// One row per live node and live member of its workspace whose key expires in ($1, $2], unless
// a warning for that node and that expiry (to the second, in UTC) is already in the outbox, in
// whatever status.
constexpr std::string_view kListExpiringNodesForMail =
    R"sql(-- name: ListExpiringNodesForMail :many
SELECT n.node_id, n.workspace_id, n.name AS node_name, n.key_expires_at,
       u.id AS user_id, u.email AS user_email, u.locale AS user_locale
FROM nodes n
JOIN workspace_members wm ON wm.workspace_id = n.workspace_id
JOIN users u ON u.id = wm.user_id
WHERE n.removed_at IS NULL
  AND n.key_expires_at IS NOT NULL
  AND n.key_expires_at > $1
  AND n.key_expires_at <= $2
  AND u.deleted_at IS NULL
  AND NOT EXISTS (
    SELECT 1
    FROM mail_outbox m
    WHERE m.template = 'node_key_expiring'
      AND m.params ->> 'node_id' = n.node_id
      AND m.params ->> 'key_expires_at' =
          to_char(n.key_expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))
ORDER BY n.key_expires_at ASC)sql";

// Nodes with equal names have no fixed order among themselves.
constexpr std::string_view kListNodesByWorkspace = R"sql(-- name: ListNodesByWorkspace :many
SELECT node_id, workspace_id, name, tags, machine_hash, info, version, last_status,
       last_seen_at, key_expires_at, removed_at, created_at
FROM nodes
WHERE workspace_id = $1 AND removed_at IS NULL
ORDER BY name ASC)sql";

// Keeps the row and only stamps it; the live look-ups then skip it. There is no test for an
// earlier removal, so a second call replaces the first time.
constexpr std::string_view kSetNodeRemoved = R"sql(-- name: SetNodeRemoved :exec
UPDATE nodes SET removed_at = $2 WHERE node_id = $1)sql";

constexpr std::string_view kUpdateNodeLastSeen = R"sql(-- name: UpdateNodeLastSeen :exec
UPDATE nodes SET last_seen_at = $2 WHERE node_id = $1)sql";

// NULLIF turns an empty $1 into NULL and COALESCE then falls back to the stored name, so a name
// cannot be cleared here. For tags only NULL means keep: an empty array is a value and clears
// them. A removed or unknown node matches nothing, and no row is returned.
constexpr std::string_view kUpdateNodeMetadata = R"sql(-- name: UpdateNodeMetadata :one
UPDATE nodes
SET name = COALESCE(NULLIF($1::text, ''), name),
    tags = COALESCE($2::text[], tags)
WHERE node_id = $3::text AND removed_at IS NULL
RETURNING node_id, workspace_id, name, tags, machine_hash, info, version, last_status,
          last_seen_at, key_expires_at, removed_at, created_at)sql";

// Status and last-seen time are overwritten with what is passed; only the version falls back to
// the stored value, when $4 is NULL.
constexpr std::string_view kUpdateNodeStatus = R"sql(-- name: UpdateNodeStatus :exec
UPDATE nodes
SET last_status = $2, last_seen_at = $3, version = COALESCE($4, version)
WHERE node_id = $1)sql";

// Targets are filled by position, so this order must match the column lists of
// GetNodeAnyStatusByID, GetNodeByID, ListNodesByWorkspace and UpdateNodeMetadata. A new column
// goes into all four statements and here together. Several neighbours share a type, such as NodeID
// and WorkspaceID, so a swap would compile and fill the wrong fields.
template <class R>
Status ScanNode(R& r, Node& n) {
  return r.Scan(n.NodeID, n.WorkspaceID, n.Name, n.Tags, n.MachineHash, n.Info, n.Version,
                n.LastStatus, n.LastSeenAt, n.KeyExpiresAt, n.RemovedAt, n.CreatedAt);
}

// Reads the shorter list, without last_status, last_seen_at and removed_at, for CreateNode and
// FindExpiredNodeByMachineHash. Using ScanNode there would ask for twelve columns where the
// statements give nine.
template <class R>
Status ScanCreateNodeRow(R& r, CreateNodeRow& n) {
  return r.Scan(n.NodeID, n.WorkspaceID, n.Name, n.Tags, n.MachineHash, n.Info, n.Version,
                n.KeyExpiresAt, n.CreatedAt);
}

}  // namespace

// RETURNING makes the insert yield a row, which is why it runs through kind::One like a read.
Result<CreateNodeRow> NodeQueries::CreateNode(const Context& ctx, const CreateNodeParams& arg) {
  const db::Param args[] = {arg.NodeID,  arg.WorkspaceID,  arg.Name,
                            arg.Tags,    arg.MachineHash,  arg.Info,
                            arg.Version, arg.KeyExpiresAt, arg.CreatedAt};
  return kind::One<CreateNodeRow>(*db_, ctx, kCreateNode, args, [](auto& r, CreateNodeRow& n) {
    return ScanCreateNodeRow(r, n);
  });
}

// A key that expires exactly at Now counts as expired, and a node without an expiry never matches.
// With keys that ran out at 10:00 and 11:00 and Now at 12:00, the 11:00 node is returned.
Result<FindExpiredNodeByMachineHashRow> NodeQueries::FindExpiredNodeByMachineHash(
    const Context& ctx, const FindExpiredNodeByMachineHashParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.MachineHash, arg.Now};
  return kind::One<FindExpiredNodeByMachineHashRow>(
      *db_, ctx, kFindExpiredNodeByMachineHash, args,
      [](auto& r, CreateNodeRow& n) { return ScanCreateNodeRow(r, n); });
}

Result<Node> NodeQueries::GetNodeAnyStatusByID(const Context& ctx, std::string_view node_id) {
  const db::Param args[] = {node_id};
  return kind::One<Node>(*db_, ctx, kGetNodeAnyStatusByID, args,
                         [](auto& r, Node& n) { return ScanNode(r, n); });
}

// A removed node gives the same db::ErrNoRows as an id that never existed; GetNodeAnyStatusByID
// tells the two apart.
Result<Node> NodeQueries::GetNodeByID(const Context& ctx, std::string_view node_id) {
  const db::Param args[] = {node_id};
  return kind::One<Node>(*db_, ctx, kGetNodeByID, args,
                         [](auto& r, Node& n) { return ScanNode(r, n); });
}

// A node with three live members gives three rows that differ only in the user fields. The outbox
// test does not look at the recipient, so one stored warning hides the node for all its members.
// It compares text, so the stored params must hold the expiry in the form 2026-01-01T00:00:00Z. A
// key given another expiry can be warned of again.
Result<std::vector<ListExpiringNodesForMailRow>> NodeQueries::ListExpiringNodesForMail(
    const Context& ctx, const ListExpiringNodesForMailParams& arg) {
  const db::Param args[] = {arg.After, arg.NotAfter};
  return kind::Many<ListExpiringNodesForMailRow>(
      *db_, ctx, kListExpiringNodesForMail, args, [](auto& r, ListExpiringNodesForMailRow& n) {
        return r.Scan(n.NodeID, n.WorkspaceID, n.NodeName, n.KeyExpiresAt, n.UserID, n.UserEmail,
                      n.UserLocale);
      });
}

Result<std::vector<Node>> NodeQueries::ListNodesByWorkspace(const Context& ctx,
                                                            std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::Many<Node>(*db_, ctx, kListNodesByWorkspace, args,
                          [](auto& r, Node& n) { return ScanNode(r, n); });
}

Status NodeQueries::SetNodeRemoved(const Context& ctx, const SetNodeRemovedParams& arg) {
  const db::Param args[] = {arg.NodeID, arg.RemovedAt};
  return kind::None(*db_, ctx, kSetNodeRemoved, args);
}

Status NodeQueries::UpdateNodeLastSeen(const Context& ctx, const UpdateNodeLastSeenParams& arg) {
  const db::Param args[] = {arg.NodeID, arg.LastSeenAt};
  return kind::None(*db_, ctx, kUpdateNodeLastSeen, args);
}

Result<Node> NodeQueries::UpdateNodeMetadata(const Context& ctx,
                                             const UpdateNodeMetadataParams& arg) {
  // The id comes last here, as $3, while the other writes by id bind it first. Name and NodeID are
  // both strings, so exchanging them would compile and look up the wrong node.
  const db::Param args[] = {arg.Name, arg.Tags, arg.NodeID};
  return kind::One<Node>(*db_, ctx, kUpdateNodeMetadata, args,
                         [](auto& r, Node& n) { return ScanNode(r, n); });
}

Status NodeQueries::UpdateNodeStatus(const Context& ctx, const UpdateNodeStatusParams& arg) {
  const db::Param args[] = {arg.NodeID, arg.LastStatus, arg.LastSeenAt, arg.Version};
  return kind::None(*db_, ctx, kUpdateNodeStatus, args);
}

}  // namespace brimoth::queries
