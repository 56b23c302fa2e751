// The statements of workspaces, membership and the workspace row locks of trust appends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

struct CreateWorkspaceRow {
  std::string ID;
  std::string Name;
  std::string Plan;
  std::int32_t NodeLimit = 0;
  db::Timestamp CreatedAt;
};

using GetFirstWorkspaceForUserRow = CreateWorkspaceRow;

// A workspace and the number of its nodes not removed.
struct GetWorkspaceForMemberRow {
  std::string ID;
  std::string Name;
  std::string Plan;
  std::int32_t NodeLimit = 0;
  db::Timestamp CreatedAt;
  std::int32_t NodeCount = 0;
};

using ListUserWorkspacesRow = GetWorkspaceForMemberRow;

struct GetWorkspaceOwnerEmailsRow {
  std::string Email;
  std::string Locale;
};

struct AddWorkspaceOwnerParams {
  std::string WorkspaceID;
  std::string UserID;
};

struct CreateWorkspaceParams {
  std::string ID;
  std::string Name;
};

struct GetWorkspaceForMemberParams {
  std::string ID;
  std::string UserID;
};

struct LockWorkspaceForMemberParams {
  std::string ID;
  std::string UserID;
};

class WorkspaceQueries {
 public:
  explicit WorkspaceQueries(DBTX& db) : db_(&db) {}

  // The member takes the default role, 'owner'.
  Status AddWorkspaceOwner(const Context& ctx, const AddWorkspaceOwnerParams& arg);
  // Plan, node limit and creation time come from the column defaults.
  Result<CreateWorkspaceRow> CreateWorkspace(const Context& ctx, const CreateWorkspaceParams& arg);
  // The user's oldest workspace.
  Result<GetFirstWorkspaceForUserRow> GetFirstWorkspaceForUser(const Context& ctx,
                                                               std::string_view user_id);
  // No row unless the user is a member of the workspace.
  Result<GetWorkspaceForMemberRow> GetWorkspaceForMember(const Context& ctx,
                                                         const GetWorkspaceForMemberParams& arg);
  // The e-mails and locales of the live owners, by user id.
  Result<std::vector<GetWorkspaceOwnerEmailsRow>> GetWorkspaceOwnerEmails(
      const Context& ctx, std::string_view workspace_id);
  // Every workspace of the user, oldest first.
  Result<std::vector<ListUserWorkspacesRow>> ListUserWorkspaces(const Context& ctx,
                                                                std::string_view user_id);
  // Takes the workspace row's lock until the transaction ends; no row when it does not exist.
  Result<std::string> LockWorkspace(const Context& ctx, std::string_view id);
  // The same, only when the user is a member; the membership row itself is not locked.
  Result<std::string> LockWorkspaceForMember(const Context& ctx,
                                             const LockWorkspaceForMemberParams& arg);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
