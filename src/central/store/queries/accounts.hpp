// The statements of accounts, identities, sessions, deletion, recovery and purge. An account is
// live while its deleted_at is NULL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A whole row of users.
struct User {
  std::string ID;
  std::string Email;
  bool EmailVerified = false;
  db::NullText DisplayName;
  std::string Locale;
  db::Timestamp CreatedAt;
  db::Timestamp DeletedAt;
};

struct AuthEmailRow {
  std::string ID;
  std::string Email;
};

struct AuthDeletedEmailRow {
  std::string ID;
  std::string Email;
  db::Timestamp DeletedAt;
};

struct AuthIdentitiesRow {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string Subject;
  std::string Email;  // "" where NULL
};

struct AuthIdentityRow {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string Subject;
  std::string IdentityEmail;  // "" where NULL
  std::string Email;          // the account's
  bool Deleted = false;
  db::Timestamp DeletedAt;
};

struct AuthSessionRow {
  Bytes IDHash;
  std::string UserID;
  db::Timestamp CreatedAt;
  db::Timestamp ExpiresAt;
  std::string Email;
};

struct LockUserForWorkspaceRow {
  std::string ID;
  std::string DisplayName;  // "" where NULL
};

struct ListUsersForPermanentDeleteRow {
  std::string ID;
  std::string Email;
  std::string Locale;
  db::Timestamp DeletedAt;
};

struct DeleteMailOutboxForEmailBeforeParams {
  std::string Email;
  db::Timestamp Before;
};

struct AuthCreateIdentityParams {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string Subject;
  db::NullText Email;
};

struct AuthIdentityParams {
  std::string Provider;
  std::string Subject;
};

struct AuthCreateSessionParams {
  Bytes IDHash;
  Time CreatedAt{};
  Time ExpiresAt{};
  std::string UserID;
};

struct AuthRefreshSessionParams {
  Time Now{};
  Time ExpiresAt{};
  Bytes IDHash;
};

struct AuthRemoveIdentityParams {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string Subject;
};

struct AuthTrustHistoryParams {
  std::string UserID;
  std::string WorkspaceID;
};

struct CreateUserParams {
  std::string ID;
  std::string Email;
  bool EmailVerified = false;
};

struct SoftDeleteUserParams {
  std::string ID;
  Time DeletedAt{};
};

struct UpdateUserLocaleParams {
  std::string ID;
  std::string Locale;
};

struct DeleteEnrollmentsForUserOrWorkspaceParams {
  db::NullText ApprovedBy;
  db::NullText WorkspaceID;  // NULL matches no row
};

class AccountQueries {
 public:
  explicit AccountQueries(DBTX& db) : db_(&db) {}

  // auth: sign-in identities, e-mails and web sessions.
  // Serialises account creation per e-mail, ignoring case, until the transaction ends.
  Status AuthLockEmail(const Context& ctx, std::string_view email);
  // The live account of the e-mail, ignoring case.
  Result<AuthEmailRow> AuthEmail(const Context& ctx, std::string_view email);
  // The most recently deleted account of that e-mail, compared without case.
  Result<AuthDeletedEmailRow> AuthDeletedEmail(const Context& ctx, std::string_view email);
  Status AuthCreateIdentity(const Context& ctx, const AuthCreateIdentityParams& arg);
  // By id.
  Result<std::vector<AuthIdentitiesRow>> AuthIdentities(const Context& ctx,
                                                        std::string_view user_id);
  // The identity and its account, live or not.
  Result<AuthIdentityRow> AuthIdentity(const Context& ctx, const AuthIdentityParams& arg);
  // Locks the live account's row until the transaction ends.
  Result<std::string> AuthLockUser(const Context& ctx, std::string_view id);
  // Share-locks the live account's row until the transaction ends: decisions made in its name
  // hold it, so they wait for a deletion that holds AuthLockUser and a deletion waits for them.
  Result<std::string> AuthShareLockUser(const Context& ctx, std::string_view id);
  // Inserts only for a live account: 1 or 0.
  Result<std::int64_t> AuthCreateSession(const Context& ctx, const AuthCreateSessionParams& arg);
  // The session of a live account; its times are not checked.
  Result<AuthSessionRow> AuthSession(const Context& ctx, BytesView id_hash);
  // Slides a session that is usable at Now: 1 or 0.
  Result<std::int64_t> AuthRefreshSession(const Context& ctx, const AuthRefreshSessionParams& arg);
  Status AuthDeleteSession(const Context& ctx, BytesView id_hash);
  // Every session expired or 90 days old at `now`.
  Status AuthCleanupSessions(const Context& ctx, Time now);
  Result<std::int64_t> AuthRemoveIdentity(const Context& ctx, const AuthRemoveIdentityParams& arg);
  // The workspace's entries by seq, for a live member only.
  Result<std::vector<db::Json>> AuthTrustHistory(const Context& ctx,
                                                 const AuthTrustHistoryParams& arg);

  // users.
  Result<User> CreateUser(const Context& ctx, const CreateUserParams& arg);
  // Live accounts only.
  Result<User> GetUserByID(const Context& ctx, std::string_view id);
  Result<User> GetUserByIDIncludeDeleted(const Context& ctx, std::string_view id);
  // Deleted at or before the cutoff, oldest deletion first.
  Result<std::vector<ListUsersForPermanentDeleteRow>> ListUsersForPermanentDelete(
      const Context& ctx, Time cutoff);
  // Locks the live account's row until the transaction ends.
  Result<LockUserForWorkspaceRow> LockUserForWorkspace(const Context& ctx, std::string_view id);
  // Deleted accounts only; db::ErrNoRows for any other.
  Result<std::string> LockDeletedUser(const Context& ctx, std::string_view id);
  // Deleted accounts only.
  Result<std::int64_t> RecoverUser(const Context& ctx, std::string_view id);
  // Live accounts only.
  Result<std::int64_t> SoftDeleteUser(const Context& ctx, const SoftDeleteUserParams& arg);
  Result<std::int64_t> UpdateUserLocale(const Context& ctx, const UpdateUserLocaleParams& arg);

  // account_delete: the purge, which removes dependants before what they reference.
  // Nodes not removed, over every workspace the user is a member of.
  Result<std::int32_t> CountActiveNodesInUserWorkspaces(const Context& ctx,
                                                        std::string_view user_id);
  Result<std::vector<std::string>> ListUserWorkspaceIDs(const Context& ctx,
                                                        std::string_view user_id);
  // Ignoring case, any status.
  Result<std::int64_t> DeleteMailOutboxForEmail(const Context& ctx, std::string_view email);
  Result<std::int64_t> DeleteMailOutboxForEmailBefore(
      const Context& ctx, const DeleteMailOutboxForEmailBeforeParams& arg);
  Result<std::int64_t> DeleteRelayUsageForWorkspace(const Context& ctx,
                                                    std::string_view workspace_id);
  Result<std::int64_t> DeleteTrustEntriesForWorkspace(const Context& ctx,
                                                      std::string_view workspace_id);
  Result<std::int64_t> DeleteNodesForWorkspace(const Context& ctx, std::string_view workspace_id);
  Result<std::int64_t> DeleteEnrollmentsForUserOrWorkspace(
      const Context& ctx, const DeleteEnrollmentsForUserOrWorkspaceParams& arg);
  Result<std::int64_t> DeleteWorkspaceMembersForWorkspace(const Context& ctx,
                                                          std::string_view workspace_id);
  Result<std::int64_t> DeleteWorkspace(const Context& ctx, std::string_view id);
  Result<std::int64_t> DeleteDevicesMetaForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeletePendingDevicesForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteCLITokensForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteCLIRequestsForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteRelayTicketsForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteSessionsForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteWorkspaceMembersForUser(const Context& ctx, std::string_view user_id);
  Result<std::int64_t> DeleteIdentitiesForUser(const Context& ctx, std::string_view user_id);
  // Live or not.
  Result<std::int64_t> DeleteUser(const Context& ctx, std::string_view id);
  Result<std::int64_t> AnonymizeAuditMetaForUser(const Context& ctx, std::string_view user_id);
  // Anonymous rows at or before the cutoff.
  Result<std::int64_t> DeleteAuditMetaOlderThan(const Context& ctx, Time cutoff);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
