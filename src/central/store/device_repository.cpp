/*
 * Each repository call hands the store a callback, ReadOnly for reads and Normal for writes, that
 * builds a Queries object on the transaction and runs the SQL through it. Results leave a callback
 * through a local captured by reference, which is used only once the store has reported success.
 * Request rows then pass through fromRow, which strips the database wrapper types. Filing and
 * denying take a lock before they read what they decide on, so the order of statements in those
 * two callbacks matters.
 */
#include "src/central/store/device_repository.hpp"

#include <utility>

#include "src/central/store/queries/queries.hpp"
#include "src/central/store/tx_support.hpp"
#include "src/db/conn.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {
namespace {

// Takes the row by value so its strings can be moved out rather than copied.
PendingDevice fromRow(queries::PendingDevice row) {
  PendingDevice out{
      .ID = std::move(row.ID),
      .UserID = std::move(row.UserID),
      .PairCode = std::move(row.PairCode),
      .DeviceRec = std::move(row.DeviceRec.text),
      .ExpiresAt = row.ExpiresAt.time,
      .CreatedAt = row.CreatedAt.time,
  };
  // A null column leaves its optional empty, so an open request comes back with neither field set.
  if (row.ApprovedSeq.valid) out.ApprovedSeq = row.ApprovedSeq.value;
  if (row.DeniedAt.valid) out.DeniedAt = row.DeniedAt.time;
  return out;
}

}  // namespace

Status DeviceRepository::CreatePendingDevice(const Context& ctx, const PendingDevice& request,
                                             int limit) const {
  auto st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    // Filings of one user wait for each other here, so the count below sees every request an
    // earlier holder of the lock committed.
    BRIMOTH_RETURN_IF_ERROR(q.LockUserPendingDevices(ctx, request.UserID));
    // Counted at the request's own CreatedAt, not at a clock reading, so the caller's instant
    // decides which earlier requests have expired.
    BRIMOTH_ASSIGN_OR_RETURN(
        std::int64_t active,
        q.CountActivePendingDevices(ctx, request.UserID, db::Timestamp::At(request.CreatedAt)));
    // With a limit of 3, two open requests let this one in as the third, while three refuse it.
    // The test stands before the insert, so a refusal has nothing to undo.
    if (active >= limit) return Fail(ErrPendingDeviceLimit);
    return q.CreatePendingDevice(ctx, {
                                          .ID = request.ID,
                                          .UserID = request.UserID,
                                          .PairCode = request.PairCode,
                                          .DeviceRec = db::Json{request.DeviceRec},
                                          .ExpiresAt = db::Timestamp::At(request.ExpiresAt),
                                          .CreatedAt = db::Timestamp::At(request.CreatedAt),
                                      });
  });
  if (st) return Ok();
  // The store prefixes errors that come out of a callback, so the sentinel is searched for with Is
  // and returned afresh without the prefix.
  if (st.error().Is(ErrPendingDeviceLimit)) return Fail(ErrPendingDeviceLimit);
  if (db::SqlState(st.error()) == db::kUniqueViolation) return Fail(ErrPairCodeTaken);
  return Fail(Error::Wrap("create pending device", st.error()));
}

// Shared body of the two lookups. Store errors are passed on unwrapped by any text of its own, and
// ErrNotFound can still be found in them with Is.
template <class Lookup>
Result<PendingDevice> DeviceRepository::getPending(const Context& ctx, Lookup lookup) const {
  queries::PendingDevice row;
  auto st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    return detail::AssignOr(lookup(q), row);
  });
  if (!st) return Fail(st.error());
  return fromRow(std::move(row));
}

Result<PendingDevice> DeviceRepository::GetPendingDeviceByID(const Context& ctx,
                                                             std::string_view id) const {
  return getPending(ctx, [&](queries::Queries& q) { return q.GetPendingDeviceByID(ctx, id); });
}

Result<PendingDevice> DeviceRepository::GetPendingDeviceByPairCode(
    const Context& ctx, std::string_view pair_code) const {
  return getPending(
      ctx, [&](queries::Queries& q) { return q.GetPendingDeviceByPairCode(ctx, pair_code); });
}

// Takes no lock, so another filing may commit before the caller acts on the number;
// CreatePendingDevice therefore counts again under its own lock.
Result<int> DeviceRepository::CountActivePendingDevices(const Context& ctx,
                                                        std::string_view user_id, Time now) const {
  std::int64_t count = 0;
  auto st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(
        count, queries::New(tx).CountActivePendingDevices(ctx, user_id, db::Timestamp::At(now)));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("count pending devices", st.error()));
  return static_cast<int>(count);
}

Result<PendingDevice> DeviceRepository::DenyPendingDevice(const Context& ctx, std::string_view id,
                                                          Time t, const ChainHeads& seen) const {
  queries::PendingDevice row;
  auto st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    // Locked first, then read by a statement of its own, whose snapshot is taken after every
    // append that held a lock before this one committed.
    BRIMOTH_RETURN_IF_ERROR(q.ShareLockOwnerWorkspaces(ctx, id));
    BRIMOTH_ASSIGN_OR_RETURN(auto heads, q.OwnerChainHeads(ctx, id));
    // Equal sizes plus a match for each head make the two sets equal. Heads of w_a at 4 and w_b at
    // -1 against a reading of only w_a at 4 fail here already, 2 against 1, and the loop is not
    // entered.
    bool same = heads.size() == seen.size();
    for (std::size_t i = 0; same && i < heads.size(); ++i) {
      auto it = seen.find(heads[i].WorkspaceID);
      same = it != seen.end() && it->second == heads[i].Seq;
    }
    if (!same) return Fail(ErrChainMoved);
    // Runs in the transaction that took the share locks, so the heads just compared still hold
    // when the denial is written.
    return detail::AssignOr(q.DenyPendingDevice(ctx, id, db::Timestamp::At(t)), row);
  });
  // Only the moved chain is reduced to its bare sentinel; other errors, ErrNotFound among them,
  // keep the store's prefix.
  if (!st) return Fail(st.error().Is(ErrChainMoved) ? ErrChainMoved : st.error());
  return fromRow(std::move(row));
}

Status DeviceRepository::MarkPendingDeviceApproved(const Context& ctx, std::string_view id,
                                                   std::int64_t seq) const {
  return store_.Normal(
      ctx, [&](db::Tx& tx) { return queries::New(tx).MarkPendingDeviceApproved(ctx, id, seq); });
}

Status DeviceRepository::CleanExpiredPendingDevices(const Context& ctx, Time now) const {
  return store_.Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).DeleteExpiredPendingDevices(ctx, db::Timestamp::At(now));
  });
}

Result<std::map<std::string, Time>> DeviceRepository::DeviceLastSeen(
    const Context& ctx, std::string_view workspace_id) const {
  std::map<std::string, Time> out;
  auto st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, queries::New(tx).ListDeviceLastSeen(ctx, workspace_id));
    for (auto& row : rows) {
      // Devices with a null time are left out, so a caller sees a missing key, not a zero time.
      if (row.LastSeenAt.valid) out.emplace(std::move(row.DeviceID), row.LastSeenAt.time);
    }
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("device last seen", st.error()));
  return out;
}

Status DeviceRepository::TouchDevice(const Context& ctx, std::string_view device_id,
                                     std::string_view workspace_id, std::string_view user_id,
                                     Time t) const {
  return store_.Normal(ctx, [&](db::Tx& tx) {
    // Passes a null user agent on each touch, which clears one stored earlier.
    return queries::New(tx).TouchDeviceMeta(ctx, {
                                                     .DeviceID = std::string(device_id),
                                                     .WorkspaceID = std::string(workspace_id),
                                                     .UserID = std::string(user_id),
                                                     .LastSeenAt = db::Timestamp::At(t),
                                                     .UserAgent = db::NullText{},
                                                 });
  });
}

}  // namespace brimoth::store
