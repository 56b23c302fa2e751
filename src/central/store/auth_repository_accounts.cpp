// Accounts, sign-in identities and web sessions.
#include <algorithm>

#include "src/central/store/auth_repository.hpp"
#include "src/central/store/internal/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store {
namespace {

// Serves Identities alone. FindIdentity builds its record by hand, because its row carries two
// e-mails.
auth::Identity IdentityOf(const queries::AuthIdentitiesRow& row) {
  return auth::Identity{row.ID, row.UserID, row.Provider, row.Subject, row.Email};
}

// CreateAccount and ChangeIdentity both insert through this, so an identity row is written one
// way. The values go in by position: keep the order, since two swapped strings would still
// compile.
queries::AuthCreateIdentityParams NewIdentity(std::string_view user_id,
                                              const auth::Identity& identity) {
  // The account comes from the caller's own argument, never from the identity record. An
  // empty e-mail is stored as the empty text, not as NULL.
  return {identity.ID, std::string(user_id), identity.Provider, identity.Subject,
          db::NullText::Of(identity.Email)};
}

// Turns a borrowed view into bytes that a record or parameter struct can own after the caller's
// buffer is gone.
Bytes Copy(BytesView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

// Ends in one of three ways: the match for a live account, auth::ErrAccountDeleted for a deleted
// one, which authError passes on with its record, or auth::ErrNotFound when no row has this
// provider and subject.
Result<auth::IdentityMatch> AuthRepository::FindIdentity(const Context& ctx,
                                                         std::string_view provider,
                                                         std::string_view subject) {
  auth::IdentityMatch out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(queries::AuthIdentityRow row,
                             q.AuthIdentity(ctx, {std::string(provider), std::string(subject)}));
    // IdentityEmail belongs to the identity and Email to the account. They may differ, so they
    // must not be swapped.
    out.Identity = auth::Identity{row.ID, row.UserID, row.Provider, row.Subject, row.IdentityEmail};
    // Only the id and e-mail are filled in. This has to come before the deletion check, whose
    // error record copies out.User.
    out.User = auth::User{row.UserID, row.Email, "", ""};
    if (row.Deleted) {
      return Fail(Error::Record(auth::ErrAccountDeleted{out.User, row.DeletedAt.time}));
    }
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

// Looks among live accounts first and among deleted ones second, so an e-mail taken over by a new
// account finds that account and not its deleted former holder.
Result<auth::User> AuthRepository::FindEmail(const Context& ctx, std::string_view email) {
  auth::User out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    auto live = q.AuthEmail(ctx, email);
    if (live) {
      out = auth::User{live->ID, live->Email, "", ""};
      return Ok();
    }
    // Only a missing row leads on to the deleted accounts. Any other failure must not be mistaken
    // for a free e-mail.
    if (!live.error().Is(db::ErrNoRows)) return Fail(live.error());
    // No row here either means the e-mail is unknown: db::ErrNoRows leaves the transaction and
    // authError makes it auth::ErrNotFound.
    BRIMOTH_ASSIGN_OR_RETURN(queries::AuthDeletedEmailRow gone, q.AuthDeletedEmail(ctx, email));
    return Fail(Error::Record(
        auth::ErrAccountDeleted{auth::User{gone.ID, gone.Email, "", ""}, gone.DeletedAt.time}));
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

// Makes the user, the identity, the personal workspace and its ownership in one transaction, so a
// failure at any step leaves none of them. The result is the caller's own record and not a read of
// the stored row: a display name or locale in it was not saved.
Result<auth::User> AuthRepository::CreateAccount(const Context& ctx, const auth::User& user,
                                                 const auth::Identity& identity) {
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // Sign-ups of one e-mail, whatever its letter case, wait here for each other; the second
    // then sees the first account.
    BRIMOTH_RETURN_IF_ERROR(q.AuthLockEmail(ctx, user.Email));
    // Must follow the lock. Checked before it, two sign-ups could both find the e-mail free.
    auto existing = q.AuthEmail(ctx, user.Email);
    if (existing) return Fail(auth::ErrAccountConflict);
    // Here db::ErrNoRows is the good case; anything else ends the sign-up.
    if (!existing.error().Is(db::ErrNoRows)) return Fail(existing.error());
    BRIMOTH_RETURN_IF_ERROR(q.CreateUser(ctx, {user.ID, user.Email, true}));
    // A provider and subject already in use give a unique violation, which authError turns into
    // auth::ErrAccountConflict. The user row just inserted is rolled back with it.
    BRIMOTH_RETURN_IF_ERROR(q.AuthCreateIdentity(ctx, NewIdentity(user.ID, identity)));
    BRIMOTH_ASSIGN_OR_RETURN(
        queries::CreateWorkspaceRow ws,
        q.CreateWorkspace(
            ctx, {internal::NewWorkspaceID(), internal::PersonalWorkspaceName(user.DisplayName)}));
    BRIMOTH_RETURN_IF_ERROR(q.AddWorkspaceOwner(ctx, {ws.ID, user.ID}));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return user;
}

// A hash that is already stored gives auth::ErrAccountConflict through the unique violation.
Status AuthRepository::CreateSession(const Context& ctx, const auth::Session& session) {
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                             q.AuthCreateSession(ctx, {session.Hash, session.CreatedAt,
                                                       session.ExpiresAt, session.UserID}));
    // The insert adds no row, and raises no database error, when the user is unknown or deleted.
    // The count is the only sign of it.
    if (n != 1) return Fail(auth::ErrUnauthenticated);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

// Does not judge expiry: the session comes back with its stored times and the caller compares
// them. Unlike the other methods here it skips authError, so a storage failure or an ended context
// also reads as auth::ErrUnauthenticated.
Result<auth::SessionMatch> AuthRepository::GetSession(const Context& ctx, BytesView hash) {
  auth::SessionMatch out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(queries::AuthSessionRow row, q.AuthSession(ctx, hash));
    out.User = auth::User{row.UserID, row.Email, "", ""};
    out.Session = auth::Session{Copy(hash), row.UserID, row.CreatedAt.time, row.ExpiresAt.time};
    return Ok();
  });
  // Whatever went wrong, nobody is signed in by this session.
  if (!st) return Fail(auth::ErrUnauthenticated);
  return out;
}

// The statement itself decides whether the session may slide, so check and update are one step. An
// unknown, expired or too old session updates no row.
Status AuthRepository::RefreshSession(const Context& ctx, BytesView hash, Time now,
                                      Time expires_at) {
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                             q.AuthRefreshSession(ctx, {now, expires_at, Copy(hash)}));
    if (n != 1) return Fail(auth::ErrUnauthenticated);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

// Takes no row count, so deleting an unknown hash succeeds and a repeated sign-out does no harm.
Status AuthRepository::DeleteSession(const Context& ctx, BytesView hash) {
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    return q.AuthDeleteSession(ctx, hash);
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

Status AuthRepository::Cleanup(const Context& ctx, Time now) {
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    return q.AuthCleanupSessions(ctx, now);
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

// The user id narrows the query. A user who is no member, or whose account is deleted, gets an
// empty history and no error.
Result<auth::History> AuthRepository::TrustHistory(const Context& ctx, std::string_view user_id,
                                                   std::string_view workspace_id, Time now) {
  auth::History out;
  // The caller's time, not one read from storage.
  out.LastSync = now;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(
        std::vector<db::Json> rows,
        q.AuthTrustHistory(ctx, {std::string(user_id), std::string(workspace_id)}));
    // Starting from empty keeps entries from doubling should the body run more than once.
    out.Entries.clear();
    for (auto& row : rows) out.Entries.push_back(std::move(row.text));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

// Links or unlinks one identity. An unknown or deleted account fails at the lock with
// auth::ErrNotFound, before op is looked at.
Status AuthRepository::ChangeIdentity(const Context& ctx, std::string_view user_id,
                                      const auth::Identity& identity, std::string_view op) {
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // The account row stays locked, so a link and an unlink of one account see each other.
    BRIMOTH_RETURN_IF_ERROR(q.AuthLockUser(ctx, user_id));
    // Read under the lock, so the provider check and the count below still hold when the change is
    // written.
    BRIMOTH_ASSIGN_OR_RETURN(std::vector<queries::AuthIdentitiesRow> linked,
                             q.AuthIdentities(ctx, user_id));
    // Matched exactly, letter case included: "Link" falls through to the conflict at the end.
    if (op == "link") {
      // One identity per provider and account: the schema does not hold this, so it is here.
      bool same_provider = std::any_of(linked.begin(), linked.end(), [&](const auto& row) {
        return row.Provider == identity.Provider;
      });
      if (same_provider) return Fail(auth::ErrAccountConflict);
      // An identity held by another account passes the check above, which sees only this
      // account's. The unique violation stops it.
      return q.AuthCreateIdentity(ctx, NewIdentity(user_id, identity));
    }
    if (op == "unlink") {
      // The last identity is never removed: the account could not be signed in to again.
      if (linked.size() < 2) return Fail(auth::ErrAccountConflict);
      // Id, account, provider and subject must all match. One that differs removes nothing, and n
      // is 0.
      BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                               q.AuthRemoveIdentity(ctx, {identity.ID, std::string(user_id),
                                                          identity.Provider, identity.Subject}));
      if (n != 1) return Fail(auth::ErrAccountConflict);
      return Ok();
    }
    return Fail(auth::ErrAccountConflict);
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

// Does not look at the account's state: a deleted account still lists its identities, and an
// unknown one gives an empty list.
Result<std::vector<auth::Identity>> AuthRepository::Identities(const Context& ctx,
                                                               std::string_view user_id) {
  std::vector<auth::Identity> out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, q.AuthIdentities(ctx, user_id));
    out.clear();
    for (const auto& row : rows) out.push_back(IdentityOf(row));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

}  // namespace brimoth::store
