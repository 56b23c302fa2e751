// Account deletion in two stages: a soft deletion that can be undone within the grace period,
// and the purge of everything the account holds once it has passed.
#include <chrono>

#include "src/central/store/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store {
namespace {

// The same month, day and time of day one year earlier; 29 February becomes 1 March.
Time OneYearBefore(Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto earlier = ymd.year() - years{1};
  const sys_days first = sys_days{earlier / ymd.month() / 1};
  return first + days{static_cast<int>(static_cast<unsigned>(ymd.day())) - 1} + (t - day);
}

}  // namespace

Result<int> AuthRepository::ActiveServerCount(const Context& ctx, std::string_view user_id) {
  int out = 0;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(out, q.CountActiveNodesInUserWorkspaces(ctx, user_id));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Status AuthRepository::SoftDeleteAccount(const Context& ctx, std::string_view user_id,
                                         Time deleted_at) {
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // The account's row first, as every decision in its name share-locks it first: an
    // enrollment approval, a CLI approval or a token claim that holds it has committed before
    // the count and the revocation below read, and one that comes later finds the account
    // deleted.
    BRIMOTH_RETURN_IF_ERROR(q.AuthLockUser(ctx, user_id));
    BRIMOTH_ASSIGN_OR_RETURN(std::int32_t active, q.CountActiveNodesInUserWorkspaces(ctx, user_id));
    if (active > 0) return Fail(auth::ErrActiveServersRemaining);
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                             q.SoftDeleteUser(ctx, {std::string(user_id), deleted_at}));
    if (n == 0) return Fail(auth::ErrNotFound);
    BRIMOTH_RETURN_IF_ERROR(q.DeleteSessionsForUser(ctx, user_id));
    // A request approved but not yet claimed would hand out a token after a recovery.
    BRIMOTH_RETURN_IF_ERROR(q.EndUnclaimedCLIRequestsForUser(ctx, user_id));
    // Tokens revoked earlier keep their own time.
    return q.RevokeCLITokensForUser(ctx, user_id, db::Timestamp::At(deleted_at));
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

Status AuthRepository::RecoverAccount(const Context& ctx, std::string_view user_id) {
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // A live account that took the e-mail meanwhile fails this on the unique index.
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n, q.RecoverUser(ctx, user_id));
    if (n == 0) return Fail(auth::ErrNotFound);
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return Ok();
}

Result<auth::UserWithDeleted> AuthRepository::GetUserWithDeleted(const Context& ctx,
                                                                 std::string_view user_id) {
  auth::UserWithDeleted out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(queries::User row, q.GetUserByIDIncludeDeleted(ctx, user_id));
    out.User = auth::User{row.ID, row.Email, row.DisplayName.value, row.Locale};
    if (row.DeletedAt.valid) out.DeletedAt = row.DeletedAt.time;
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Result<std::vector<PermanentDeleteCandidate>> AuthRepository::ListUsersForPermanentDelete(
    const Context& ctx, Time cutoff) {
  std::vector<PermanentDeleteCandidate> out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, q.ListUsersForPermanentDelete(ctx, cutoff));
    out.clear();
    for (auto& row : rows) {
      out.push_back(
          {std::move(row.ID), std::move(row.Email), std::move(row.Locale), row.DeletedAt.time});
    }
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  return out;
}

Status AuthRepository::PermanentlyDeleteUser(const Context& ctx, std::string_view user_id,
                                             std::string_view email, Time now) {
  bool gone = false;
  Status st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    // Another process's purge of the same account waits here until this one commits, and then
    // finds nothing: the account is purged once and its owner told once.
    if (auto locked = q.LockDeletedUser(ctx, user_id); !locked) {
      if (!locked.error().Is(db::ErrNoRows)) return Fail(locked.error());
      gone = true;
      return Ok();
    }
    BRIMOTH_ASSIGN_OR_RETURN(std::vector<std::string> workspaces,
                             q.ListUserWorkspaceIDs(ctx, user_id));
    if (!email.empty()) {
      // The outbox knows addresses, not accounts. A newer live account may hold the same
      // address: mail queued before it existed is the purged account's and goes; what came
      // since may be the newer account's and stays.
      auto holder = q.AuthEmail(ctx, email);
      if (!holder && !holder.error().Is(db::ErrNoRows)) return Fail(holder.error());
      if (!holder || holder->ID == user_id) {
        BRIMOTH_RETURN_IF_ERROR(q.DeleteMailOutboxForEmail(ctx, email));
      } else {
        BRIMOTH_ASSIGN_OR_RETURN(queries::User live, q.GetUserByID(ctx, holder->ID));
        BRIMOTH_RETURN_IF_ERROR(
            q.DeleteMailOutboxForEmailBefore(ctx, {std::string(email), live.CreatedAt}));
      }
    }
    for (const std::string& ws : workspaces) {
      BRIMOTH_RETURN_IF_ERROR(q.DeleteRelayUsageForWorkspace(ctx, ws));
      BRIMOTH_RETURN_IF_ERROR(q.DeleteTrustEntriesForWorkspace(ctx, ws));
      BRIMOTH_RETURN_IF_ERROR(q.DeleteNodesForWorkspace(ctx, ws));
      BRIMOTH_RETURN_IF_ERROR(q.DeleteEnrollmentsForUserOrWorkspace(
          ctx, {db::NullText::Of(std::string(user_id)), db::NullText::Of(ws)}));
      BRIMOTH_RETURN_IF_ERROR(q.DeleteWorkspaceMembersForWorkspace(ctx, ws));
      BRIMOTH_RETURN_IF_ERROR(q.DeleteWorkspace(ctx, ws));
    }
    BRIMOTH_RETURN_IF_ERROR(q.DeleteDevicesMetaForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeletePendingDevicesForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteEnrollmentsForUserOrWorkspace(
        ctx, {db::NullText::Of(std::string(user_id)), db::NullText{}}));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteCLITokensForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteCLIRequestsForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteRelayTicketsForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteSessionsForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteWorkspaceMembersForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteIdentitiesForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.AnonymizeAuditMetaForUser(ctx, user_id));
    BRIMOTH_RETURN_IF_ERROR(q.DeleteAuditMetaOlderThan(ctx, OneYearBefore(now)));
    return Ok();
  });
  if (!st) return Fail(authError(st.error()));
  if (gone) return Fail(auth::ErrNotFound);
  return Ok();
}

}  // namespace brimoth::store
