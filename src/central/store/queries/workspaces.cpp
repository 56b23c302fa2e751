/*
 * Creates workspaces, looks them up through their members, and takes the row locks that serialise
 * work on one workspace. Creating one takes two statements, the workspace and then its owner's
 * membership, and they belong in one transaction: without the membership row the lookups by user
 * would not find the workspace. Reads that take a user join workspace_members, so a workspace the
 * user doesn't belong to looks just like a missing one. The lock statements are of use only inside
 * a transaction that goes on to do the protected work.
 */
#include "src/central/store/queries/workspaces.hpp"

namespace brimoth::queries {
namespace {

constexpr std::string_view kAddWorkspaceOwner = R"(-- name: AddWorkspaceOwner :exec
INSERT INTO workspace_members (workspace_id, user_id)
VALUES ($1, $2))";

constexpr std::string_view kCreateWorkspace = R"(-- name: CreateWorkspace :one
INSERT INTO workspaces (id, name)
VALUES ($1, $2)
RETURNING id, name, plan, node_limit, created_at)";

// Workspaces made in one transaction share created_at; the id keeps the choice stable.
constexpr std::string_view kGetFirstWorkspaceForUser = R"(-- name: GetFirstWorkspaceForUser :one
SELECT w.id, w.name, w.plan, w.node_limit, w.created_at
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id
WHERE m.user_id = $1
ORDER BY w.created_at ASC, w.id ASC
LIMIT 1)";

// The LEFT JOIN keeps a workspace without nodes, and counting n.node_id rather than rows gives it
// 0: its one joined row is all NULL and would pass the filter. Three nodes of which one is removed
// give 2. Testing removed_at in WHERE instead would drop a workspace whose nodes are all removed.
// The user condition in the member join keeps nodes from being counted once per member. The cast
// fits the bigint count to the 32-bit NodeCount.
constexpr std::string_view kGetWorkspaceForMember = R"(-- name: GetWorkspaceForMember :one
SELECT w.id, w.name, w.plan, w.node_limit, w.created_at,
       COUNT(n.node_id) FILTER (WHERE n.removed_at IS NULL)::int AS node_count
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id AND m.user_id = $2
LEFT JOIN nodes n ON n.workspace_id = w.id
WHERE w.id = $1
GROUP BY w.id)";

// A user without a stored locale gets 'ko', so Locale is never NULL. Members with another role and
// deleted users are left out, which can leave the list empty.
constexpr std::string_view kGetWorkspaceOwnerEmails = R"(-- name: GetWorkspaceOwnerEmails :many
SELECT u.email, COALESCE(u.locale, 'ko')::text AS locale
FROM workspace_members m
JOIN users u ON u.id = m.user_id
WHERE m.workspace_id = $1 AND m.role = 'owner' AND u.deleted_at IS NULL
ORDER BY u.id ASC)";

// Counts nodes as kGetWorkspaceForMember does and lists the same columns, since one scan reads
// both. WHERE narrows the members to a single user before the count, so other members don't
// multiply it.
constexpr std::string_view kListUserWorkspaces = R"(-- name: ListUserWorkspaces :many
SELECT w.id, w.name, w.plan, w.node_limit, w.created_at,
       COUNT(n.node_id) FILTER (WHERE n.removed_at IS NULL)::int AS node_count
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id
LEFT JOIN nodes n ON n.workspace_id = w.id
WHERE m.user_id = $1
GROUP BY w.id
ORDER BY w.created_at ASC, w.id ASC)";

// A second transaction asking for the same row waits here until the first commits or rolls back.
// The id is selected only to show that the row exists.
constexpr std::string_view kLockWorkspace = R"(-- name: LockWorkspace :one
SELECT id
FROM workspaces
WHERE id = $1
FOR UPDATE)";

// OF w limits the lock to the workspace; a bare FOR UPDATE would lock the joined membership row as
// well. Both lock statements therefore contend for the same row and exclude each other.
constexpr std::string_view kLockWorkspaceForMember = R"(-- name: LockWorkspaceForMember :one
SELECT w.id
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id
WHERE w.id = $1 AND m.user_id = $2
FOR UPDATE OF w)";

// Serves kCreateWorkspace and kGetFirstWorkspaceForUser, whose row types are one type under two
// names; their column orders must stay alike.
template <class R>
Status ScanWorkspace(R& r, CreateWorkspaceRow& w) {
  return r.Scan(w.ID, w.Name, w.Plan, w.NodeLimit, w.CreatedAt);
}

// As in ScanWorkspace, with the node count last, where both counting queries put it.
template <class R>
Status ScanMemberWorkspace(R& r, GetWorkspaceForMemberRow& w) {
  return r.Scan(w.ID, w.Name, w.Plan, w.NodeLimit, w.CreatedAt, w.NodeCount);
}

}  // namespace

Status WorkspaceQueries::AddWorkspaceOwner(const Context& ctx, const AddWorkspaceOwnerParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.UserID};
  return kind::None(*db_, ctx, kAddWorkspaceOwner, args);
}

Result<CreateWorkspaceRow> WorkspaceQueries::CreateWorkspace(const Context& ctx,
                                                             const CreateWorkspaceParams& arg) {
  const db::Param args[] = {arg.ID, arg.Name};
  return kind::One<CreateWorkspaceRow>(*db_, ctx, kCreateWorkspace, args,
                                       [](auto& r, auto& w) { return ScanWorkspace(r, w); });
}

Result<GetFirstWorkspaceForUserRow> WorkspaceQueries::GetFirstWorkspaceForUser(
    const Context& ctx, std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::One<GetFirstWorkspaceForUserRow>(
      *db_, ctx, kGetFirstWorkspaceForUser, args,
      [](auto& r, auto& w) { return ScanWorkspace(r, w); });
}

Result<GetWorkspaceForMemberRow> WorkspaceQueries::GetWorkspaceForMember(
    const Context& ctx, const GetWorkspaceForMemberParams& arg) {
  const db::Param args[] = {arg.ID, arg.UserID};
  return kind::One<GetWorkspaceForMemberRow>(
      *db_, ctx, kGetWorkspaceForMember, args,
      [](auto& r, auto& w) { return ScanMemberWorkspace(r, w); });
}

Result<std::vector<GetWorkspaceOwnerEmailsRow>> WorkspaceQueries::GetWorkspaceOwnerEmails(
    const Context& ctx, std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::Many<GetWorkspaceOwnerEmailsRow>(
      *db_, ctx, kGetWorkspaceOwnerEmails, args,
      [](auto& r, GetWorkspaceOwnerEmailsRow& o) { return r.Scan(o.Email, o.Locale); });
}

Result<std::vector<ListUserWorkspacesRow>> WorkspaceQueries::ListUserWorkspaces(
    const Context& ctx, std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::Many<ListUserWorkspacesRow>(
      *db_, ctx, kListUserWorkspaces, args,
      [](auto& r, auto& w) { return ScanMemberWorkspace(r, w); });
}

// Returns the id it was given; what matters to the caller is the lock and whether a row was found.
Result<std::string> WorkspaceQueries::LockWorkspace(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<std::string>(*db_, ctx, kLockWorkspace, args,
                                [](auto& r, std::string& out) { return r.Scan(out); });
}

Result<std::string> WorkspaceQueries::LockWorkspaceForMember(
    const Context& ctx, const LockWorkspaceForMemberParams& arg) {
  const db::Param args[] = {arg.ID, arg.UserID};
  return kind::One<std::string>(*db_, ctx, kLockWorkspaceForMember, args,
                                [](auto& r, std::string& out) { return r.Scan(out); });
}

}  // namespace brimoth::queries
