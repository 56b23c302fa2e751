/*
 * Runs the enrollment operations as database transactions: lookups and the chain read go through
 * the store's ReadOnly mode, plain changes through Normal. Operations that hand back an enrollment
 * share detail::OneRow, which runs one query and turns an absent row into ErrNotFound. A request
 * leaves the pending state once, by approval or denial, because those statements match pending
 * rows alone. ApproveWithEntry is the exception in shape: it gives internal::AppendDecided three
 * callbacks that share local variables, so the request's status, the chain entry and the node row
 * commit together.
 */
#include "src/central/store/enroll_repository.hpp"

#include <utility>

#include "src/central/auth/errors.hpp"
#include "src/central/store/node_rows.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/trust_append.hpp"
#include "src/central/store/tx_support.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {

Result<queries::Enrollment> EnrollRepository::CreateEnrollment(
    const Context& ctx, std::string_view id, std::string_view user_code, BytesView poll_secret_hash,
    std::string_view node_rec, std::string_view info, const std::optional<IPAddr>& client_ip,
    Time expires_at, Time created_at) const {
  // The views are copied into owned values, so the parameters don't depend on the caller's buffers
  // while the query runs. An empty document is not an empty JSON value: it ends in the database's
  // not-null refusal, whereas malformed text such as "{" fails as invalid JSON.
  queries::CreateEnrollmentParams p{
      .ID = std::string(id),
      .UserCode = std::string(user_code),
      .PollSecretHash = Bytes(poll_secret_hash.begin(), poll_secret_hash.end()),
      .NodeRec = db::Json{std::string(node_rec)},
      .Info = db::Json{std::string(info)},
      .ClientIp = client_ip,
      .ExpiresAt = db::Timestamp::At(expires_at),
      .CreatedAt = created_at == Time{} ? db::Timestamp::Null() : db::Timestamp::At(created_at),
  };
  auto r = detail::OneRow<queries::Enrollment>(store_, &Store::Normal, ctx,
                                               [&](auto& q) { return q.CreateEnrollment(ctx, p); });
  // The wrap puts the operation's name in front of the message and keeps the SQL state readable
  // through db::SqlState, so a caller can still recognise a duplicate id or user code.
  if (!r) return Fail(Error::Wrap("create enrollment", r.error()));
  return r;
}

Result<queries::Enrollment> EnrollRepository::GetEnrollmentByID(const Context& ctx,
                                                                std::string_view id) const {
  return detail::OneRow<queries::Enrollment>(store_, &Store::ReadOnly, ctx,
                                             [&](auto& q) { return q.GetEnrollmentByID(ctx, id); });
}

Result<queries::Enrollment> EnrollRepository::GetEnrollmentByUserCode(
    const Context& ctx, std::string_view user_code) const {
  return detail::OneRow<queries::Enrollment>(store_, &Store::ReadOnly, ctx, [&](auto& q) {
    return q.GetEnrollmentByUserCode(ctx, user_code);
  });
}

Status EnrollRepository::UpdateEnrollmentPoll(const Context& ctx, std::string_view id,
                                              Time at) const {
  // No row is read back, so an unknown id succeeds without changing anything. The status isn't
  // tested either: a denied request still records its poll time.
  return store_.Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).UpdateEnrollmentPoll(ctx, id, db::Timestamp::At(at));
  });
}

Result<queries::Enrollment> EnrollRepository::ApproveEnrollment(
    const Context& ctx, std::string_view id, std::string_view workspace_id,
    std::string_view approved_by) const {
  auto workspace = db::NullText::OrNull(std::string(workspace_id));
  auto approver = db::NullText::OrNull(std::string(approved_by));
  return detail::OneRow<queries::Enrollment>(store_, &Store::Normal, ctx, [&](auto& q) {
    return q.ApproveEnrollment(ctx, id, workspace, approver);
  });
}

Result<auth::AppendResult> EnrollRepository::ApproveWithEntry(const Context& ctx,
                                                              std::string_view id,
                                                              std::string_view workspace_id,
                                                              std::string_view approved_by,
                                                              std::string_view entry, Clock* clock,
                                                              const ApprovalRules& rules) const {
  // A marker raised by the lock callback when no pending row matches. It is turned into
  // ErrNotFound after AppendDecided returns, before the general mapping by trustError could take
  // it for something else.
  static const Error kNotPending = Error::New("store: enrollment not pending");
  // The rules' own refusals and failures, handed back as they came.
  std::optional<Error> judged;
  // Passes the status through unchanged and remembers a failure on the way. A success leaves the
  // memory alone, so it must be emptied at the start of each attempt.
  auto judge = [&](Status st) -> Status {
    if (!st) judged = st.error();
    return st;
  };
  // Written by the lock callback and read by admit, which therefore has to run second and in the
  // same attempt.
  int node_limit = 0;
  const auto workspace = db::NullText::OrNull(std::string(workspace_id));
  const auto approver = db::NullText::OrNull(std::string(approved_by));
  internal::AppendDecision decision{
      .lock = [&](queries::Queries& q) -> Status {
        judged.reset();  // a retried transaction starts over
        // The approver's live account, share-locked before the workspace (the order of every
        // transaction that takes both): a deletion of it that holds the row first leaves it
        // deleted, which refuses this as from a signed-out user; one that comes later counts
        // the node this adds.
        BRIMOTH_RETURN_IF_ERROR(
            detail::Live(q.AuthShareLockUser(ctx, approved_by), auth::ErrUnauthenticated));
        BRIMOTH_ASSIGN_OR_RETURN(node_limit,
                                 q.LockWorkspaceNodeLimit(ctx, workspace_id, approved_by));
        // The guarded update locks the row while it is still pending; undone with the rest
        // should the approval fail.
        auto approved = q.ApproveEnrollment(ctx, id, workspace, approver);
        // Only the absence of a row means the request was already decided or never existed. Any
        // other database error keeps its identity instead of being reported as not pending.
        if (!approved) {
          return Fail(approved.error().Is(db::ErrNoRows) ? kNotPending : approved.error());
        }
        return Ok();
      },
      .admit = [&](const trust::State& head) { return judge(rules.admit(head, node_limit)); },
      .commit = [&](queries::Queries& q, const trust::State& after) -> Status {
        // The row is built from the chain with the entry already applied, so it can carry what the
        // entry established. A failure here also undoes the approval made under the lock.
        auto node = rules.node(after);
        if (!node) return judge(Fail(node.error()));
        Status inserted = internal::InsertNodeRow(q, ctx, *node);
        // A node id names one row, in one workspace, removed or not: the key is taken.
        if (!inserted && db::SqlState(inserted.error()) == db::kUniqueViolation) {
          return judge(Fail(ErrNodeExists));
        }
        return inserted;
      },
  };
  auto r = internal::AppendDecided(store_, ctx, workspace_id, entry, clock, decision);
  // The order of these tests matters. A remembered refusal goes first, so that the caller gets the
  // rule's own error rather than what AppendDecided or trustError would make of it; the marker
  // comes next, and the rest is translated as a trust failure.
  if (r) return r;
  if (judged) return Fail(*judged);
  if (r.error().Is(kNotPending)) return Fail(ErrNotFound);
  return Fail(trustError(r.error()));
}

Result<queries::Enrollment> EnrollRepository::DenyEnrollment(const Context& ctx,
                                                             std::string_view id) const {
  return detail::OneRow<queries::Enrollment>(store_, &Store::Normal, ctx,
                                             [&](auto& q) { return q.DenyEnrollment(ctx, id); });
}

Status EnrollRepository::CleanExpired(const Context& ctx, Time now) const {
  // Two cutoffs go to one statement, both strict. With the clock at t, a pending or denied request
  // that expired one microsecond before t is deleted, while an approved one with that expiry stays
  // until its expiry lies before t - kCollectAfterExpiry.
  return store_.Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).DeleteExpiredEnrollments(ctx, db::Timestamp::At(now),
                                                     db::Timestamp::At(now - kCollectAfterExpiry));
  });
}

Result<std::vector<std::string>> EnrollRepository::TrustEntriesByWorkspace(
    const Context& ctx, std::string_view workspace_id) const {
  std::vector<std::string> out;
  auto st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, queries::New(tx).GetAllTrustEntries(ctx, workspace_id));
    out.reserve(rows.size());
    // The rows belong to this callback alone, so their texts are moved out rather than copied; a
    // long chain would otherwise be held twice. A workspace with no entries gives an empty vector,
    // not ErrNotFound.
    for (auto& row : rows) out.push_back(std::move(row.Entry.text));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("trust entries by workspace", st.error()));
  return out;
}

}  // namespace brimoth::store
