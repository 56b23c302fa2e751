// Accounts' workspaces, their locale and the node view of members.
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/internal/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store {
namespace {

// Runs every repository method here as one closure inside a store transaction: ReadOnly for
// lookups, Normal for the locale update, Critical for finding or creating a workspace. The read
// and ensure closures fill a variable captured by reference, which is returned only when the
// transaction's status is good; a failed status goes through authError first. Small converters
// turn query rows into auth types. Counted writes the same node count and limit into both pairs of
// the workspace, so 2 nodes of 9 give 2, 9, 2, 9.
auth::Workspace Counted(const queries::GetWorkspaceForMemberRow& row) {
  return auth::Workspace{row.ID,        row.Name,      row.Plan,     row.NodeCount,
                         row.NodeLimit, row.NodeCount, row.NodeLimit};
}

// Reads ts.time only when ts.valid is set, so a null column stays apart from a real instant.
std::optional<Time> TimeOf(const db::Timestamp& ts) {
  if (!ts.valid) return std::nullopt;
  return ts.time;
}

}  // namespace

// Returns the account's first workspace if it has one, else creates a workspace and its owner
// membership in the same transaction. The user row is locked before the lookup; looking first
// would let two callers both see none and both create.
Result<auth::Workspace> AuthRepository::EnsureWorkspace(const Context& ctx,
                                                        std::string_view user_id) {
  auth::Workspace out;
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // Held to the commit, so concurrent sign-ins of one account make one workspace.
    BRIMOTH_ASSIGN_OR_RETURN(queries::LockUserForWorkspaceRow user,
                             q.LockUserForWorkspace(ctx, user_id));
    auto first = q.GetFirstWorkspaceForUser(ctx, user_id);
    if (first) {
      out = internal::Uncounted(*first);
      return Ok();
    }
    // Only ErrNoRows means there is no workspace yet. Going on after another error could give the
    // account a second one.
    if (!first.error().Is(db::ErrNoRows)) return Fail(first.error());
    BRIMOTH_ASSIGN_OR_RETURN(
        queries::CreateWorkspaceRow created,
        q.CreateWorkspace(
            ctx, {internal::NewWorkspaceID(), internal::PersonalWorkspaceName(user.DisplayName)}));
    // The lookup above goes by user, so without this membership the next call would not find the
    // new workspace and would make another.
    BRIMOTH_RETURN_IF_ERROR(q.AddWorkspaceOwner(ctx, {created.ID, std::string(user_id)}));
    out = internal::Uncounted(created);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Result<auth::User> AuthRepository::GetUser(const Context& ctx, std::string_view user_id) {
  auth::User out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(queries::User row, q.GetUserByID(ctx, user_id));
    out = internal::UserOf(row);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Status AuthRepository::UpdateLocale(const Context& ctx, std::string_view user_id,
                                    std::string_view locale) {
  // An exact match, checked before a transaction is opened: "EN", "ko-KR" and the empty string are
  // refused, and this message does not pass through authError.
  if (locale != "ko" && locale != "en") return Fail(Error::New("auth: invalid locale"));
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                             q.UpdateUserLocale(ctx, {std::string(user_id), std::string(locale)}));
    // No updated row means no account matched, which is reported as an error instead of a silent
    // success.
    if (n != 1) return Fail(auth::ErrNotFound);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

Result<std::vector<auth::Workspace>> AuthRepository::ListWorkspaces(const Context& ctx,
                                                                    std::string_view user_id) {
  std::vector<auth::Workspace> out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, q.ListUserWorkspaces(ctx, user_id));
    // Starts from empty, so rows would not pile up if the closure ran more than once.
    out.clear();
    for (const auto& row : rows) out.push_back(Counted(row));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Result<auth::Workspace> AuthRepository::GetWorkspace(const Context& ctx,
                                                     std::string_view workspace_id,
                                                     std::string_view user_id) {
  auth::Workspace out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // The user id is part of the query, so a workspace the user does not belong to yields no row,
    // just like a missing one.
    BRIMOTH_ASSIGN_OR_RETURN(
        auto row, q.GetWorkspaceForMember(ctx, {std::string(workspace_id), std::string(user_id)}));
    out = Counted(row);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Result<std::vector<auth::Node>> AuthRepository::ListNodes(const Context& ctx,
                                                          std::string_view workspace_id) {
  std::vector<auth::Node> out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, q.ListNodesByWorkspace(ctx, workspace_id));
    out.clear();
    // Rows are taken by non-const reference because their strings and tags are moved into the
    // node.
    for (auto& row : rows) {
      auth::Node node;
      node.NodeID = std::move(row.NodeID);
      node.Name = std::move(row.Name);
      node.Tags = std::move(row.Tags);
      node.Info = std::move(row.Info.text);
      node.Version = std::move(row.Version.value);
      // An empty status leaves the optional unset, so callers see nullopt and not an empty string.
      if (!row.LastStatus.empty()) node.LastStatus = std::move(row.LastStatus.text);
      node.LastSeenAt = TimeOf(row.LastSeenAt);
      node.CreatedAt = TimeOf(row.CreatedAt);
      out.push_back(std::move(node));
    }
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

}  // namespace brimoth::store
