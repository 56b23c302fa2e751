// Statements of browser pairing requests and device metadata. A pairing request never decides
// an approval (the trust chain does); approved_seq only caches the seq of the entry that added
// the device, and devices_meta is for display.
#include "src/central/store/queries/devices.hpp"

namespace brimoth::queries {
namespace {

// Takes a transaction-level advisory lock keyed by a 64-bit hash of a prefixed user id. It works
// even for a user with no pending rows, where a row lock would have nothing to hold. The prefix
// keeps the key apart from other advisory locks built on the same id. PostgreSQL frees the lock at
// commit or rollback, so it must be taken in the same transaction as the count and insert it
// guards, and before them.
constexpr std::string_view kLockUserPendingDevices = R"(-- name: LockUserPendingDevices :exec
SELECT pg_advisory_xact_lock(hashtextextended('pending_devices:' || $1::text, 0)))";

// A request that expires exactly at $2 is no longer counted, and expired rows still awaiting
// deletion do not count either.
constexpr std::string_view kCountActivePendingDevices = R"(-- name: CountActivePendingDevices :one
SELECT count(*)
FROM pending_devices
WHERE user_id = $1 AND expires_at > $2 AND approved_seq IS NULL AND denied_at IS NULL)";

// approved_seq and denied_at are left to their column defaults; the other statements read NULL in
// both as a request still open.
constexpr std::string_view kCreatePendingDevice = R"(-- name: CreatePendingDevice :exec
INSERT INTO pending_devices (id, user_id, pair_code, device_rec, expires_at, created_at)
VALUES ($1, $2, $3, $4, $5, $6))";

// Filters on neither expiry nor decision, so an expired or denied request comes back too and the
// caller has to look at those columns.
constexpr std::string_view kGetPendingDeviceByID = R"(-- name: GetPendingDeviceByID :one
SELECT id, user_id, pair_code, device_rec, expires_at, approved_seq, denied_at, created_at
FROM pending_devices
WHERE id = $1)";

constexpr std::string_view kGetPendingDeviceByPairCode = R"(-- name: GetPendingDeviceByPairCode :one
SELECT id, user_id, pair_code, device_rec, expires_at, approved_seq, denied_at, created_at
FROM pending_devices
WHERE pair_code = $1)";

// The guard and the write are one UPDATE, so a second denial matches no row and the first
// denied_at stays. Expiry is not tested: an expired request that is still stored can be denied.
constexpr std::string_view kDenyPendingDevice = R"(-- name: DenyPendingDevice :one
UPDATE pending_devices
SET denied_at = $2
WHERE id = $1 AND approved_seq IS NULL AND denied_at IS NULL
RETURNING id, user_id, pair_code, device_rec, expires_at, approved_seq, denied_at, created_at)";

// Share-locks the workspaces of the request's owner, in id order: an append to one of them
// (which locks its row for update) commits before this returns, or waits for the transaction.
constexpr std::string_view kShareLockOwnerWorkspaces = R"(-- name: ShareLockOwnerWorkspaces :exec
SELECT w.id
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id
WHERE m.user_id = (SELECT p.user_id FROM pending_devices p WHERE p.id = $1)
ORDER BY w.id
FOR SHARE OF w)";

// The stored head of each workspace of the request's owner: its last seq, -1 for none.
constexpr std::string_view kOwnerChainHeads = R"(-- name: OwnerChainHeads :many
SELECT m.workspace_id,
       COALESCE((SELECT t.seq FROM trust_entries t WHERE t.workspace_id = m.workspace_id
                 ORDER BY t.seq DESC LIMIT 1), -1)::bigint AS seq
FROM workspace_members m
WHERE m.user_id = (SELECT p.user_id FROM pending_devices p WHERE p.id = $1))";

// The first seq stays: with 7 cached, a later call with 9 matches nothing. denied_at is not
// tested, so a denied request takes a seq as well.
constexpr std::string_view kMarkPendingDeviceApproved = R"(-- name: MarkPendingDeviceApproved :exec
UPDATE pending_devices
SET approved_seq = $2
WHERE id = $1 AND approved_seq IS NULL)";

// Expiry alone decides, whether the request was approved, denied or left open; a row expiring
// exactly at $1 stays.
constexpr std::string_view kDeleteExpiredPendingDevices =
    R"(-- name: DeleteExpiredPendingDevices :exec
DELETE FROM pending_devices
WHERE expires_at < $1)";

constexpr std::string_view kListDeviceLastSeen = R"(-- name: ListDeviceLastSeen :many
SELECT device_id, last_seen_at
FROM devices_meta
WHERE workspace_id = $1)";

// The binding to a workspace and a user is made by the first touch and never changes; a touch
// that names another workspace leaves the row alone.
constexpr std::string_view kTouchDeviceMeta = R"(-- name: TouchDeviceMeta :exec
INSERT INTO devices_meta (device_id, workspace_id, user_id, last_seen_at, user_agent)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (device_id) DO UPDATE
SET last_seen_at = EXCLUDED.last_seen_at, user_agent = EXCLUDED.user_agent
WHERE devices_meta.workspace_id = EXCLUDED.workspace_id)";

// Shared by the two lookups and the denial. Scan is positional, so its arguments must keep the
// order of the column lists in those three statements; a column added to one has to be added to
// the others and here.
Result<PendingDevice> OnePendingDevice(DBTX& db, const Context& ctx, std::string_view sql,
                                       std::span<const db::Param> args) {
  return kind::One<PendingDevice>(db, ctx, sql, args, [](auto& r, PendingDevice& p) {
    return r.Scan(p.ID, p.UserID, p.PairCode, p.DeviceRec, p.ExpiresAt, p.ApprovedSeq, p.DeniedAt,
                  p.CreatedAt);
  });
}

}  // namespace

// Waits while another transaction holds the same user's lock. The statement goes through Exec
// because its result row carries nothing; only an error matters.
Status DeviceQueries::LockUserPendingDevices(const Context& ctx, std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::None(*db_, ctx, kLockUserPendingDevices, args);
}

Result<std::int64_t> DeviceQueries::CountActivePendingDevices(const Context& ctx,
                                                              std::string_view user_id,
                                                              db::Timestamp at) {
  const db::Param args[] = {user_id, at};
  // count(*) yields a row even when nothing matches, so a user without open requests gives 0 and
  // not db::ErrNoRows.
  return kind::One<std::int64_t>(*db_, ctx, kCountActivePendingDevices, args,
                                 [](auto& r, std::int64_t& n) { return r.Scan(n); });
}

Status DeviceQueries::CreatePendingDevice(const Context& ctx,
                                          const CreatePendingDeviceParams& arg) {
  const db::Param args[] = {arg.ID,        arg.UserID,    arg.PairCode,
                            arg.DeviceRec, arg.ExpiresAt, arg.CreatedAt};
  return kind::None(*db_, ctx, kCreatePendingDevice, args);
}

Result<PendingDevice> DeviceQueries::GetPendingDeviceByID(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return OnePendingDevice(*db_, ctx, kGetPendingDeviceByID, args);
}

Result<PendingDevice> DeviceQueries::GetPendingDeviceByPairCode(const Context& ctx,
                                                                std::string_view pair_code) {
  const db::Param args[] = {pair_code};
  return OnePendingDevice(*db_, ctx, kGetPendingDeviceByPairCode, args);
}

Result<PendingDevice> DeviceQueries::DenyPendingDevice(const Context& ctx, std::string_view id,
                                                       db::Timestamp at) {
  const db::Param args[] = {id, at};
  return OnePendingDevice(*db_, ctx, kDenyPendingDevice, args);
}

// Run for its locks alone; the selected ids are dropped. An unknown request id makes the subquery
// NULL, which matches no member, so the call succeeds with nothing locked. Success therefore does
// not prove that the request exists.
Status DeviceQueries::ShareLockOwnerWorkspaces(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::None(*db_, ctx, kShareLockOwnerWorkspaces, args);
}

// Reads without locking, so the heads stay current only if ShareLockOwnerWorkspaces ran earlier in
// the same transaction. Rows come in no set order and are to be matched by WorkspaceID. An unknown
// request, or an owner without workspaces, gives an empty list.
Result<std::vector<OwnerChainHeadsRow>> DeviceQueries::OwnerChainHeads(const Context& ctx,
                                                                       std::string_view id) {
  const db::Param args[] = {id};
  return kind::Many<OwnerChainHeadsRow>(
      *db_, ctx, kOwnerChainHeads, args,
      [](auto& r, OwnerChainHeadsRow& h) { return r.Scan(h.WorkspaceID, h.Seq); });
}

// Ok also when no row changed, because kind::None drops the command tag; a caller that needs the
// cached seq has to read the request again.
Status DeviceQueries::MarkPendingDeviceApproved(const Context& ctx, std::string_view id,
                                                std::int64_t seq) {
  const db::Param args[] = {id, seq};
  return kind::None(*db_, ctx, kMarkPendingDeviceApproved, args);
}

Status DeviceQueries::DeleteExpiredPendingDevices(const Context& ctx, db::Timestamp before) {
  const db::Param args[] = {before};
  return kind::None(*db_, ctx, kDeleteExpiredPendingDevices, args);
}

// Devices that were never touched have no row and so are absent from the list, which comes in no
// set order.
Result<std::vector<ListDeviceLastSeenRow>> DeviceQueries::ListDeviceLastSeen(
    const Context& ctx, std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::Many<ListDeviceLastSeenRow>(
      *db_, ctx, kListDeviceLastSeen, args,
      [](auto& r, ListDeviceLastSeenRow& d) { return r.Scan(d.DeviceID, d.LastSeenAt); });
}

// A refresh writes the given time even if it is earlier than the stored one, and a null user agent
// replaces a stored one. user_id is neither compared nor updated on conflict. A touch refused for
// naming another workspace still returns Ok.
Status DeviceQueries::TouchDeviceMeta(const Context& ctx, const TouchDeviceMetaParams& arg) {
  const db::Param args[] = {arg.DeviceID, arg.WorkspaceID, arg.UserID, arg.LastSeenAt,
                            arg.UserAgent};
  return kind::None(*db_, ctx, kTouchDeviceMeta, args);
}

}  // namespace brimoth::queries
