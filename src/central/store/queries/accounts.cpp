/*
 * Holds the SQL for accounts and runs it: sign-in look-ups, identities, web sessions, user rows,
 * and the statements that erase an account. Each method binds its arguments in the order of $1, $2
 * and so on, then picks the helper for its result: nothing, one row, many rows, or a count of
 * affected rows. Columns are scanned by position, so a select list and its Scan call must change
 * together. Guarded updates report a failed condition as a count of zero. Locks last until the
 * surrounding transaction ends, so the locking methods are useful only inside one.
 */
#include "src/central/store/queries/accounts.hpp"

namespace brimoth::queries {
namespace {

// auth

constexpr std::string_view kAuthLockEmail = R"(-- name: AuthLockEmail :exec
SELECT pg_advisory_xact_lock(hashtextextended(lower($1::text), 0)))";

// The predicate of the partial unique index on live e-mails, so this is an index look-up.
constexpr std::string_view kAuthEmail = R"(-- name: AuthEmail :one
SELECT id, email
FROM users
WHERE lower(email) = lower($1) AND deleted_at IS NULL)";

// Uniqueness covers live accounts only, so several deleted ones may share an address. The most
// recently deleted one is chosen.
constexpr std::string_view kAuthDeletedEmail = R"(-- name: AuthDeletedEmail :one
SELECT id, email, deleted_at
FROM users
WHERE lower(email) = lower($1) AND deleted_at IS NOT NULL
ORDER BY deleted_at DESC
LIMIT 1)";

// The e-mail is the one the provider gave and is kept apart from the account's own address in
// users.
constexpr std::string_view kAuthCreateIdentity = R"(-- name: AuthCreateIdentity :exec
INSERT INTO identities (id, user_id, provider, subject, email)
VALUES ($1, $2, $3, $4, $5))";

// A NULL e-mail is read as an empty string, so the row type needs no nullable field. The order by
// id keeps the list stable between calls.
constexpr std::string_view kAuthIdentities = R"(-- name: AuthIdentities :many
SELECT id, user_id, provider, subject, COALESCE(email, '')::text AS email
FROM identities
WHERE user_id = $1
ORDER BY id ASC)";

// Deleted accounts are deliberately not filtered out. The caller gets the flag and the deletion
// time, and can tell an identity of a deleted account from one that nobody holds. Both addresses
// are returned because they may differ.
constexpr std::string_view kAuthIdentity = R"(-- name: AuthIdentity :one
SELECT i.id, i.user_id, i.provider, i.subject, COALESCE(i.email, '')::text AS identity_email,
       u.email, (u.deleted_at IS NOT NULL) AS deleted, u.deleted_at
FROM identities i
JOIN users u ON u.id = i.user_id
WHERE i.provider = $1 AND i.subject = $2)";

// Takes the row lock that conflicts with other writers and with the share lock below. A deleted
// account yields no row, so success also proves that the account is live for the rest of the
// transaction.
constexpr std::string_view kAuthLockUser = R"(-- name: AuthLockUser :one
SELECT id
FROM users
WHERE id = $1 AND deleted_at IS NULL
FOR UPDATE)";

// The share lock of an approval made in the account's name (an enrollment, a CLI sign-in): it
// waits for a deletion that holds the row, and then finds the account gone.
constexpr std::string_view kAuthShareLockUser = R"(-- name: AuthShareLockUser :one
SELECT id
FROM users
WHERE id = $1 AND deleted_at IS NULL
FOR SHARE)";

// The values are selected from the live user row instead of being inserted directly. For an
// unknown or deleted user the select is empty, and the statement inserts zero rows without
// failing. $2 is used twice, so a new session was last seen when it was created.
constexpr std::string_view kAuthCreateSession = R"(-- name: AuthCreateSession :execrows
INSERT INTO web_sessions (id_hash, user_id, created_at, last_seen_at, expires_at)
SELECT $1, u.id, $2, $2, $3
FROM users u
WHERE u.id = $4 AND u.deleted_at IS NULL)";

// Expiry is not tested here. The row carries created_at and expires_at for the caller to compare
// with its own clock, while sessions of a deleted account are already invisible.
constexpr std::string_view kAuthSession = R"(-- name: AuthSession :one
SELECT s.id_hash, s.user_id, s.created_at, s.expires_at, u.email
FROM web_sessions s
JOIN users u ON u.id = s.user_id
WHERE s.id_hash = $1 AND u.deleted_at IS NULL)";

// Extends a session only while it is still valid at $1: not expired, not created after that time,
// and less than 90 days old. A session created on 1 January 2026 at midnight UTC can be refreshed
// until just before 1 April at midnight, however often it is used. The join stops refreshes as
// soon as the account is deleted.
constexpr std::string_view kAuthRefreshSession = R"(-- name: AuthRefreshSession :execrows
UPDATE web_sessions s
SET last_seen_at = $1, expires_at = $2
FROM users u
WHERE s.id_hash = $3
  AND s.expires_at > $1
  AND s.created_at <= $1
  AND s.created_at + INTERVAL '90 days' > $1
  AND u.id = s.user_id
  AND u.deleted_at IS NULL)";

constexpr std::string_view kAuthDeleteSession = R"(-- name: AuthDeleteSession :exec
DELETE FROM web_sessions
WHERE id_hash = $1)";

// The limits mirror those of the refresh, with <= here against > there. A session exactly at its
// limit can therefore be removed but no longer extended.
constexpr std::string_view kAuthCleanupSessions = R"(-- name: AuthCleanupSessions :exec
DELETE FROM web_sessions
WHERE expires_at <= $1 OR created_at + INTERVAL '90 days' <= $1)";

// All four values must match the same row, so an id paired with another user, provider or subject
// deletes nothing and the count is zero.
constexpr std::string_view kAuthRemoveIdentity = R"(-- name: AuthRemoveIdentity :execrows
DELETE FROM identities
WHERE id = $1 AND user_id = $2 AND provider = $3 AND subject = $4)";

// The membership join is the access check: a user who is not a member, or whose account is
// deleted, gets an empty list and not an error. The entries form a chain, so they must come in seq
// order.
constexpr std::string_view kAuthTrustHistory = R"(-- name: AuthTrustHistory :many
SELECT t.entry
FROM trust_entries t
JOIN workspace_members m ON m.workspace_id = t.workspace_id
JOIN users u ON u.id = m.user_id
WHERE m.user_id = $1 AND t.workspace_id = $2 AND u.deleted_at IS NULL
ORDER BY t.seq ASC)";

// users

constexpr std::string_view kCreateUser = R"(-- name: CreateUser :one
INSERT INTO users (id, email, email_verified)
VALUES ($1, $2, $3)
RETURNING id, email, email_verified, display_name, locale, created_at, deleted_at)";

// The usual look-up, for which a soft-deleted account does not exist. Code that handles recovery
// or erasure needs the variant below.
constexpr std::string_view kGetUserByID = R"(-- name: GetUserByID :one
SELECT id, email, email_verified, display_name, locale, created_at, deleted_at
FROM users
WHERE id = $1 AND deleted_at IS NULL)";

constexpr std::string_view kGetUserByIDIncludeDeleted = R"(-- name: GetUserByIDIncludeDeleted :one
SELECT id, email, email_verified, display_name, locale, created_at, deleted_at
FROM users
WHERE id = $1)";

// The cutoff is inclusive. Accounts deleted longest ago come first, and the id settles equal times
// so that the order is fixed.
constexpr std::string_view kListUsersForPermanentDelete =
    R"(-- name: ListUsersForPermanentDelete :many
SELECT id, email, locale, deleted_at
FROM users
WHERE deleted_at IS NOT NULL AND deleted_at <= $1
ORDER BY deleted_at ASC, id ASC)";

// Locks the live account, so two transactions that both start with this statement for one user run
// one after the other. A NULL display name comes back empty, which PersonalWorkspaceName turns
// into "Personal".
constexpr std::string_view kLockUserForWorkspace = R"(-- name: LockUserForWorkspace :one
SELECT id, COALESCE(display_name, '')::text AS display_name
FROM users
WHERE id = $1 AND deleted_at IS NULL
FOR UPDATE)";

// The purge's first statement: holds the deleted account until the purge commits, so a second
// purge of it waits and then finds no row.
constexpr std::string_view kLockDeletedUser = R"(-- name: LockDeletedUser :one
SELECT id
FROM users
WHERE id = $1 AND deleted_at IS NOT NULL
FOR UPDATE)";

// Affects no row when the account is live or already erased. The live e-mail index applies again
// once deleted_at is NULL, so recovery fails if another live account has taken the address
// meanwhile.
constexpr std::string_view kRecoverUser = R"(-- name: RecoverUser :execrows
UPDATE users
SET deleted_at = NULL
WHERE id = $1 AND deleted_at IS NOT NULL)";

// The guard keeps the first deletion time. A second call counts zero rows and cannot push back the
// moment at which the account becomes due for erasure.
constexpr std::string_view kSoftDeleteUser = R"(-- name: SoftDeleteUser :execrows
UPDATE users
SET deleted_at = $2
WHERE id = $1 AND deleted_at IS NULL)";

// A deleted account keeps its old locale, which the listing for permanent deletion still returns.
constexpr std::string_view kUpdateUserLocale = R"(-- name: UpdateUserLocale :execrows
UPDATE users
SET locale = $2
WHERE id = $1 AND deleted_at IS NULL)";

// account_delete

constexpr std::string_view kCountActiveNodesInUserWorkspaces =
    R"(-- name: CountActiveNodesInUserWorkspaces :one
SELECT COUNT(*)::int
FROM nodes n
JOIN workspace_members m ON m.workspace_id = n.workspace_id
WHERE m.user_id = $1 AND n.removed_at IS NULL)";

// Does not look at the account's state, so it also works for a deleted one. It depends on the
// membership rows and must run before they are deleted, or the workspaces can no longer be found.
constexpr std::string_view kListUserWorkspaceIDs = R"(-- name: ListUserWorkspaceIDs :many
SELECT workspace_id
FROM workspace_members
WHERE user_id = $1)";

// Mail is matched by address, not by account, and without regard to case. It takes all mail for
// the address, whoever it was queued for.
constexpr std::string_view kDeleteMailOutboxForEmail =
    R"(-- name: DeleteMailOutboxForEmail :execrows
DELETE FROM mail_outbox
WHERE lower(to_email) = lower($1))";

// The time limit is strict: mail created exactly at $2 stays, as does anything later. This spares
// newer mail when the address has come into use again.
constexpr std::string_view kDeleteMailOutboxForEmailBefore =
    R"(-- name: DeleteMailOutboxForEmailBefore :execrows
DELETE FROM mail_outbox
WHERE lower(to_email) = lower($1) AND created_at < $2)";

constexpr std::string_view kDeleteRelayUsageForWorkspace =
    R"(-- name: DeleteRelayUsageForWorkspace :execrows
DELETE FROM relay_usage
WHERE workspace_id = $1)";

constexpr std::string_view kDeleteTrustEntriesForWorkspace =
    R"(-- name: DeleteTrustEntriesForWorkspace :execrows
DELETE FROM trust_entries
WHERE workspace_id = $1)";

// Has no condition on removed_at, so rows of nodes removed earlier go as well.
constexpr std::string_view kDeleteNodesForWorkspace = R"(-- name: DeleteNodesForWorkspace :execrows
DELETE FROM nodes
WHERE workspace_id = $1)";

// Either condition is enough. This takes the user's approvals in other workspaces and also the
// workspace's enrollments that somebody else approved.
constexpr std::string_view kDeleteEnrollmentsForUserOrWorkspace =
    R"(-- name: DeleteEnrollmentsForUserOrWorkspace :execrows
DELETE FROM enrollments
WHERE approved_by = $1::text OR workspace_id = $2::text)";

// Removes every member's link to one workspace, while DeleteWorkspaceMembersForUser removes one
// user's links to all workspaces.
constexpr std::string_view kDeleteWorkspaceMembersForWorkspace =
    R"(-- name: DeleteWorkspaceMembersForWorkspace :execrows
DELETE FROM workspace_members
WHERE workspace_id = $1)";

// Names only the workspace's own row. Nodes refer to it by foreign key, so their rows are deleted
// by a separate statement first.
constexpr std::string_view kDeleteWorkspace = R"(-- name: DeleteWorkspace :execrows
DELETE FROM workspaces
WHERE id = $1)";

constexpr std::string_view kDeleteDevicesMetaForUser =
    R"(-- name: DeleteDevicesMetaForUser :execrows
DELETE FROM devices_meta
WHERE user_id = $1)";

constexpr std::string_view kDeletePendingDevicesForUser =
    R"(-- name: DeletePendingDevicesForUser :execrows
DELETE FROM pending_devices
WHERE user_id = $1)";

constexpr std::string_view kDeleteCLITokensForUser = R"(-- name: DeleteCLITokensForUser :execrows
DELETE FROM cli_tokens
WHERE user_id = $1)";

constexpr std::string_view kDeleteCLIRequestsForUser =
    R"(-- name: DeleteCLIRequestsForUser :execrows
DELETE FROM cli_requests
WHERE user_id = $1)";

constexpr std::string_view kDeleteRelayTicketsForUser =
    R"(-- name: DeleteRelayTicketsForUser :execrows
DELETE FROM relay_tickets
WHERE user_id = $1)";

// Ends all of the user's sessions at once, whereas AuthDeleteSession ends the single one whose
// hash it is given.
constexpr std::string_view kDeleteSessionsForUser = R"(-- name: DeleteSessionsForUser :execrows
DELETE FROM web_sessions
WHERE user_id = $1)";

constexpr std::string_view kDeleteWorkspaceMembersForUser =
    R"(-- name: DeleteWorkspaceMembersForUser :execrows
DELETE FROM workspace_members
WHERE user_id = $1)";

constexpr std::string_view kDeleteIdentitiesForUser = R"(-- name: DeleteIdentitiesForUser :execrows
DELETE FROM identities
WHERE user_id = $1)";

// Carries no condition on deleted_at and would remove a live account too. The caller must first
// establish the state, which LockDeletedUser does and then holds.
constexpr std::string_view kDeleteUser = R"(-- name: DeleteUser :execrows
DELETE FROM users
WHERE id = $1)";

// Keeps the audit rows and cuts only their link to the person. From then on they qualify for
// DeleteAuditMetaOlderThan.
constexpr std::string_view kAnonymizeAuditMetaForUser =
    R"(-- name: AnonymizeAuditMetaForUser :execrows
UPDATE audit_meta
SET user_id = NULL
WHERE user_id = $1)";

// Only rows without a user are removed. A row still tied to an account stays however old it is.
constexpr std::string_view kDeleteAuditMetaOlderThan =
    R"(-- name: DeleteAuditMetaOlderThan :execrows
DELETE FROM audit_meta
WHERE user_id IS NULL AND at <= $1)";

// Shared by the three queries that return a whole user, whose column lists must therefore stay
// identical and in this order. It is a template because it accepts whatever row type the helpers
// pass to their callbacks.
template <class R>
Status ScanUser(R& r, User& u) {
  return r.Scan(u.ID, u.Email, u.EmailVerified, u.DisplayName, u.Locale, u.CreatedAt, u.DeletedAt);
}

// Serves the statements whose only parameter is one string, and returns how many rows they
// touched. Zero is a success, so a delete can be repeated without failing.
Result<std::int64_t> AffectedBy(DBTX& db, const Context& ctx, std::string_view sql,
                                std::string_view value) {
  const db::Param args[] = {value};
  return kind::Affected(db, ctx, sql, args);
}

}  // namespace

Status AccountQueries::AuthLockEmail(const Context& ctx, std::string_view email) {
  const db::Param args[] = {email};
  return kind::None(*db_, ctx, kAuthLockEmail, args);
}

// The address is returned as stored, which may differ in case from the one asked for.
Result<AuthEmailRow> AccountQueries::AuthEmail(const Context& ctx, std::string_view email) {
  const db::Param args[] = {email};
  return kind::One<AuthEmailRow>(*db_, ctx, kAuthEmail, args,
                                 [](auto& r, AuthEmailRow& o) { return r.Scan(o.ID, o.Email); });
}

Result<AuthDeletedEmailRow> AccountQueries::AuthDeletedEmail(const Context& ctx,
                                                             std::string_view email) {
  const db::Param args[] = {email};
  return kind::One<AuthDeletedEmailRow>(
      *db_, ctx, kAuthDeletedEmail, args,
      [](auto& r, AuthDeletedEmailRow& o) { return r.Scan(o.ID, o.Email, o.DeletedAt); });
}

Status AccountQueries::AuthCreateIdentity(const Context& ctx, const AuthCreateIdentityParams& arg) {
  const db::Param args[] = {arg.ID, arg.UserID, arg.Provider, arg.Subject, arg.Email};
  return kind::None(*db_, ctx, kAuthCreateIdentity, args);
}

Result<std::vector<AuthIdentitiesRow>> AccountQueries::AuthIdentities(const Context& ctx,
                                                                      std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::Many<AuthIdentitiesRow>(
      *db_, ctx, kAuthIdentities, args, [](auto& r, AuthIdentitiesRow& o) {
        return r.Scan(o.ID, o.UserID, o.Provider, o.Subject, o.Email);
      });
}

// Provider and subject together name an identity; the e-mail plays no part in the match. In the
// result, IdentityEmail comes from the provider's record and Email from the account, in the order
// of the select list.
Result<AuthIdentityRow> AccountQueries::AuthIdentity(const Context& ctx,
                                                     const AuthIdentityParams& arg) {
  const db::Param args[] = {arg.Provider, arg.Subject};
  return kind::One<AuthIdentityRow>(
      *db_, ctx, kAuthIdentity, args, [](auto& r, AuthIdentityRow& o) {
        return r.Scan(o.ID, o.UserID, o.Provider, o.Subject, o.IdentityEmail, o.Email, o.Deleted,
                      o.DeletedAt);
      });
}

// The id that comes back is the one passed in. What matters is that a row came back at all, and
// the lock that is now held.
Result<std::string> AccountQueries::AuthLockUser(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<std::string>(*db_, ctx, kAuthLockUser, args,
                                [](auto& r, std::string& o) { return r.Scan(o); });
}

// Several transactions can hold this lock on one account together, so approvals do not block each
// other, only a deletion or another writer.
Result<std::string> AccountQueries::AuthShareLockUser(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<std::string>(*db_, ctx, kAuthShareLockUser, args,
                                [](auto& r, std::string& o) { return r.Scan(o); });
}

// The user id is bound last, as $4, although user_id is the second column of the insert. The
// caller must check the count: zero means that the account was not live and no session exists.
Result<std::int64_t> AccountQueries::AuthCreateSession(const Context& ctx,
                                                       const AuthCreateSessionParams& arg) {
  const db::Param args[] = {arg.IDHash, arg.CreatedAt, arg.ExpiresAt, arg.UserID};
  return kind::Affected(*db_, ctx, kAuthCreateSession, args);
}

// Only a hash of the session id is stored and compared. It is bound explicitly as bytea because
// the bytes are not text.
Result<AuthSessionRow> AccountQueries::AuthSession(const Context& ctx, BytesView id_hash) {
  const db::Param args[] = {db::Param::Bytea(id_hash)};
  return kind::One<AuthSessionRow>(*db_, ctx, kAuthSession, args, [](auto& r, AuthSessionRow& o) {
    return r.Scan(o.IDHash, o.UserID, o.CreatedAt, o.ExpiresAt, o.Email);
  });
}

// One `Now` serves every comparison and also becomes last_seen_at, so the checks and the stored
// time cannot disagree. A count of zero means the session may no longer be used, for whichever of
// the reasons in the statement.
Result<std::int64_t> AccountQueries::AuthRefreshSession(const Context& ctx,
                                                        const AuthRefreshSessionParams& arg) {
  const db::Param args[] = {arg.Now, arg.ExpiresAt, arg.IDHash};
  return kind::Affected(*db_, ctx, kAuthRefreshSession, args);
}

// A hash that matches nothing is no error, so signing out twice works.
Status AccountQueries::AuthDeleteSession(const Context& ctx, BytesView id_hash) {
  const db::Param args[] = {db::Param::Bytea(id_hash)};
  return kind::None(*db_, ctx, kAuthDeleteSession, args);
}

// The same `now` is tested against both the sliding expiry and the fixed 90-day age.
Status AccountQueries::AuthCleanupSessions(const Context& ctx, Time now) {
  const db::Param args[] = {now};
  return kind::None(*db_, ctx, kAuthCleanupSessions, args);
}

Result<std::int64_t> AccountQueries::AuthRemoveIdentity(const Context& ctx,
                                                        const AuthRemoveIdentityParams& arg) {
  const db::Param args[] = {arg.ID, arg.UserID, arg.Provider, arg.Subject};
  return kind::Affected(*db_, ctx, kAuthRemoveIdentity, args);
}

// Entries stay as JSON and are not interpreted here. An empty result can mean either an empty
// chain or a user without access.
Result<std::vector<db::Json>> AccountQueries::AuthTrustHistory(const Context& ctx,
                                                               const AuthTrustHistoryParams& arg) {
  const db::Param args[] = {arg.UserID, arg.WorkspaceID};
  return kind::Many<db::Json>(*db_, ctx, kAuthTrustHistory, args,
                              [](auto& r, db::Json& o) { return r.Scan(o); });
}

// The user is read from the RETURNING clause, so values the database filled in, such as
// created_at, are present without a second query.
Result<User> AccountQueries::CreateUser(const Context& ctx, const CreateUserParams& arg) {
  const db::Param args[] = {arg.ID, arg.Email, arg.EmailVerified};
  return kind::One<User>(*db_, ctx, kCreateUser, args,
                         [](auto& r, User& u) { return ScanUser(r, u); });
}

Result<User> AccountQueries::GetUserByID(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<User>(*db_, ctx, kGetUserByID, args,
                         [](auto& r, User& u) { return ScanUser(r, u); });
}

// The caller has to look at DeletedAt, since this also returns accounts waiting for erasure.
Result<User> AccountQueries::GetUserByIDIncludeDeleted(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<User>(*db_, ctx, kGetUserByIDIncludeDeleted, args,
                         [](auto& r, User& u) { return ScanUser(r, u); });
}

// Takes no locks, so a listed account may be recovered before it is erased. LockDeletedUser checks
// the state again for each account.
Result<std::vector<ListUsersForPermanentDeleteRow>> AccountQueries::ListUsersForPermanentDelete(
    const Context& ctx, Time cutoff) {
  const db::Param args[] = {cutoff};
  return kind::Many<ListUsersForPermanentDeleteRow>(*db_, ctx, kListUsersForPermanentDelete, args,
                                                    [](auto& r, ListUsersForPermanentDeleteRow& o) {
                                                      return r.Scan(o.ID, o.Email, o.Locale,
                                                                    o.DeletedAt);
                                                    });
}

Result<LockUserForWorkspaceRow> AccountQueries::LockUserForWorkspace(const Context& ctx,
                                                                     std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<LockUserForWorkspaceRow>(
      *db_, ctx, kLockUserForWorkspace, args,
      [](auto& r, LockUserForWorkspaceRow& o) { return r.Scan(o.ID, o.DisplayName); });
}

// Getting no row means that the account was recovered or already purged, and the purge must then
// stop before it deletes anything.
Result<std::string> AccountQueries::LockDeletedUser(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<std::string>(*db_, ctx, kLockDeletedUser, args,
                                [](auto& r, std::string& o) { return r.Scan(o); });
}

Result<std::int64_t> AccountQueries::RecoverUser(const Context& ctx, std::string_view id) {
  return AffectedBy(*db_, ctx, kRecoverUser, id);
}

// The time comes from the caller and not from the database, so it follows the same clock as the
// cutoff given to ListUsersForPermanentDelete.
Result<std::int64_t> AccountQueries::SoftDeleteUser(const Context& ctx,
                                                    const SoftDeleteUserParams& arg) {
  const db::Param args[] = {arg.ID, arg.DeletedAt};
  return kind::Affected(*db_, ctx, kSoftDeleteUser, args);
}

Result<std::int64_t> AccountQueries::UpdateUserLocale(const Context& ctx,
                                                      const UpdateUserLocaleParams& arg) {
  const db::Param args[] = {arg.ID, arg.Locale};
  return kind::Affected(*db_, ctx, kUpdateUserLocale, args);
}

// Counts over all workspaces the user belongs to, whoever else is a member. With two live nodes in
// one and one live and one removed node in another, the result is 3.
Result<std::int32_t> AccountQueries::CountActiveNodesInUserWorkspaces(const Context& ctx,
                                                                      std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::One<std::int32_t>(*db_, ctx, kCountActiveNodesInUserWorkspaces, args,
                                 [](auto& r, std::int32_t& o) { return r.Scan(o); });
}

Result<std::vector<std::string>> AccountQueries::ListUserWorkspaceIDs(const Context& ctx,
                                                                      std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::Many<std::string>(*db_, ctx, kListUserWorkspaceIDs, args,
                                 [](auto& r, std::string& o) { return r.Scan(o); });
}

Result<std::int64_t> AccountQueries::DeleteMailOutboxForEmail(const Context& ctx,
                                                              std::string_view email) {
  return AffectedBy(*db_, ctx, kDeleteMailOutboxForEmail, email);
}

Result<std::int64_t> AccountQueries::DeleteMailOutboxForEmailBefore(
    const Context& ctx, const DeleteMailOutboxForEmailBeforeParams& arg) {
  const db::Param args[] = {arg.Email, arg.Before};
  return kind::Affected(*db_, ctx, kDeleteMailOutboxForEmailBefore, args);
}

Result<std::int64_t> AccountQueries::DeleteRelayUsageForWorkspace(const Context& ctx,
                                                                  std::string_view workspace_id) {
  return AffectedBy(*db_, ctx, kDeleteRelayUsageForWorkspace, workspace_id);
}

Result<std::int64_t> AccountQueries::DeleteTrustEntriesForWorkspace(const Context& ctx,
                                                                    std::string_view workspace_id) {
  return AffectedBy(*db_, ctx, kDeleteTrustEntriesForWorkspace, workspace_id);
}

Result<std::int64_t> AccountQueries::DeleteNodesForWorkspace(const Context& ctx,
                                                             std::string_view workspace_id) {
  return AffectedBy(*db_, ctx, kDeleteNodesForWorkspace, workspace_id);
}

// The two parameters are independent, so one call covers one user and one workspace. For a user
// with several workspaces it is repeated for each.
Result<std::int64_t> AccountQueries::DeleteEnrollmentsForUserOrWorkspace(
    const Context& ctx, const DeleteEnrollmentsForUserOrWorkspaceParams& arg) {
  const db::Param args[] = {arg.ApprovedBy, arg.WorkspaceID};
  return kind::Affected(*db_, ctx, kDeleteEnrollmentsForUserOrWorkspace, args);
}

Result<std::int64_t> AccountQueries::DeleteWorkspaceMembersForWorkspace(
    const Context& ctx, std::string_view workspace_id) {
  return AffectedBy(*db_, ctx, kDeleteWorkspaceMembersForWorkspace, workspace_id);
}

Result<std::int64_t> AccountQueries::DeleteWorkspace(const Context& ctx, std::string_view id) {
  return AffectedBy(*db_, ctx, kDeleteWorkspace, id);
}

Result<std::int64_t> AccountQueries::DeleteDevicesMetaForUser(const Context& ctx,
                                                              std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteDevicesMetaForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeletePendingDevicesForUser(const Context& ctx,
                                                                 std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeletePendingDevicesForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteCLITokensForUser(const Context& ctx,
                                                            std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteCLITokensForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteCLIRequestsForUser(const Context& ctx,
                                                              std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteCLIRequestsForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteRelayTicketsForUser(const Context& ctx,
                                                               std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteRelayTicketsForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteSessionsForUser(const Context& ctx,
                                                           std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteSessionsForUser, user_id);
}

// Once this has run, ListUserWorkspaceIDs returns nothing for the user, so the workspace ids must
// have been collected before.
Result<std::int64_t> AccountQueries::DeleteWorkspaceMembersForUser(const Context& ctx,
                                                                   std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteWorkspaceMembersForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteIdentitiesForUser(const Context& ctx,
                                                             std::string_view user_id) {
  return AffectedBy(*db_, ctx, kDeleteIdentitiesForUser, user_id);
}

Result<std::int64_t> AccountQueries::DeleteUser(const Context& ctx, std::string_view id) {
  return AffectedBy(*db_, ctx, kDeleteUser, id);
}

Result<std::int64_t> AccountQueries::AnonymizeAuditMetaForUser(const Context& ctx,
                                                               std::string_view user_id) {
  return AffectedBy(*db_, ctx, kAnonymizeAuditMetaForUser, user_id);
}

// Bound as a time and not as a string, which is why it does not go through AffectedBy. A row dated
// exactly at the cutoff is deleted.
Result<std::int64_t> AccountQueries::DeleteAuditMetaOlderThan(const Context& ctx, Time cutoff) {
  const db::Param args[] = {cutoff};
  return kind::Affected(*db_, ctx, kDeleteAuditMetaOlderThan, args);
}

}  // namespace brimoth::queries
