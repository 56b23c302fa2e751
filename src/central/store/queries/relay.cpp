// Statements of relay tickets and relay usage. Consuming a ticket is one guarded update, so of
// two concurrent consumptions the second waits for the first's row lock and then fails the
// guard; usage counts are added in the upsert itself, so concurrent flushes add up.
#include "src/central/store/queries/relay.hpp"

namespace brimoth::queries {
namespace {

// A removed node or one with an expired key still yields a row, because neither column is filtered
// here; both come back so that the caller can judge them. A user outside the node's workspace gets
// no row, the same as for an unknown node.
constexpr std::string_view kCheckUserNodeMembership = R"sql(-- name: CheckUserNodeMembership :one
SELECT n.node_id, n.workspace_id, n.key_expires_at, n.removed_at
FROM nodes n
JOIN workspace_members wm ON wm.workspace_id = n.workspace_id
WHERE wm.user_id = $1 AND n.node_id = $2)sql";

// RETURNING gives the row after the update, so used_at equals $2. No row comes back for an unknown
// hash, a used ticket or an expired one, and the three can't be told apart from this result. With
// expires_at 12:00:00, a call at 11:59:59 succeeds and one at 12:00:00 does not, since the
// comparison is strict.
constexpr std::string_view kConsumeRelayTicket = R"sql(-- name: ConsumeRelayTicket :one
UPDATE relay_tickets
SET used_at = $2
WHERE ticket_hash = $1 AND used_at IS NULL AND expires_at > $2
RETURNING ticket_hash, user_id, node_id, sid, expires_at, used_at)sql";

// Goes by expiry alone, so used tickets stay until they expire as well. A ticket expiring exactly
// at $1 survives this run, though kConsumeRelayTicket already refuses it at that instant.
constexpr std::string_view kDeleteExpiredRelayTickets =
    R"sql(-- name: DeleteExpiredRelayTickets :exec
DELETE FROM relay_tickets WHERE expires_at < $1)sql";

// Has no guard on use or expiry and changes nothing, so finding a ticket here doesn't mean that it
// can still be consumed.
constexpr std::string_view kGetRelayTicket = R"sql(-- name: GetRelayTicket :one
SELECT ticket_hash, user_id, node_id, sid, expires_at, used_at
FROM relay_tickets
WHERE ticket_hash = $1)sql";

// Both bounds are inclusive and hours without traffic have no row, so the result can have gaps.
constexpr std::string_view kGetRelayUsage = R"sql(-- name: GetRelayUsage :many
SELECT workspace_id, hour, bytes_up, bytes_down
FROM relay_usage
WHERE workspace_id = $1 AND hour >= $2 AND hour <= $3
ORDER BY hour ASC)sql";

// Leaves used_at to its column default; the guard in kConsumeRelayTicket accepts a ticket only
// while that column is NULL.
constexpr std::string_view kInsertRelayTicket = R"sql(-- name: InsertRelayTicket :exec
INSERT INTO relay_tickets (ticket_hash, user_id, node_id, sid, expires_at)
VALUES ($1, $2, $3, $4, $5))sql";

// The qualified relay_usage columns are the stored counts and EXCLUDED holds the new ones: a
// stored 100 and a flushed 50 give 150. Sending a running total instead of an increment would
// count earlier bytes twice.
constexpr std::string_view kUpsertRelayUsage = R"sql(-- name: UpsertRelayUsage :exec
INSERT INTO relay_usage (workspace_id, hour, bytes_up, bytes_down)
VALUES ($1, $2, $3, $4)
ON CONFLICT (workspace_id, hour) DO UPDATE
SET bytes_up = relay_usage.bytes_up + EXCLUDED.bytes_up,
    bytes_down = relay_usage.bytes_down + EXCLUDED.bytes_down)sql";

// Scans by position, so the order must match the column lists of both kConsumeRelayTicket and
// kGetRelayTicket.
template <class R>
Status ScanRelayTicket(R& r, RelayTicket& t) {
  return r.Scan(t.TicketHash, t.UserID, t.NodeID, t.Sid, t.ExpiresAt, t.UsedAt);
}

}  // namespace

Result<CheckUserNodeMembershipRow> RelayQueries::CheckUserNodeMembership(
    const Context& ctx, const CheckUserNodeMembershipParams& arg) {
  const db::Param args[] = {arg.UserID, arg.NodeID};
  return kind::One<CheckUserNodeMembershipRow>(
      *db_, ctx, kCheckUserNodeMembership, args, [](auto& r, CheckUserNodeMembershipRow& m) {
        return r.Scan(m.NodeID, m.WorkspaceID, m.KeyExpiresAt, m.RemovedAt);
      });
}

Result<RelayTicket> RelayQueries::ConsumeRelayTicket(const Context& ctx,
                                                     const ConsumeRelayTicketParams& arg) {
  const db::Param args[] = {arg.TicketHash, arg.Now};
  return kind::One<RelayTicket>(*db_, ctx, kConsumeRelayTicket, args,
                                [](auto& r, RelayTicket& t) { return ScanRelayTicket(r, t); });
}

Status RelayQueries::DeleteExpiredRelayTickets(const Context& ctx, const db::Timestamp& now) {
  const db::Param args[] = {now};
  return kind::None(*db_, ctx, kDeleteExpiredRelayTickets, args);
}

Result<RelayTicket> RelayQueries::GetRelayTicket(const Context& ctx, const Bytes& ticket_hash) {
  const db::Param args[] = {ticket_hash};
  return kind::One<RelayTicket>(*db_, ctx, kGetRelayTicket, args,
                                [](auto& r, RelayTicket& t) { return ScanRelayTicket(r, t); });
}

Result<std::vector<RelayUsage>> RelayQueries::GetRelayUsage(const Context& ctx,
                                                            const GetRelayUsageParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.FromHour, arg.ToHour};
  return kind::Many<RelayUsage>(*db_, ctx, kGetRelayUsage, args, [](auto& r, RelayUsage& u) {
    return r.Scan(u.WorkspaceID, u.Hour, u.BytesUp, u.BytesDown);
  });
}

Status RelayQueries::InsertRelayTicket(const Context& ctx, const InsertRelayTicketParams& arg) {
  const db::Param args[] = {arg.TicketHash, arg.UserID, arg.NodeID, arg.Sid, arg.ExpiresAt};
  return kind::None(*db_, ctx, kInsertRelayTicket, args);
}

Status RelayQueries::UpsertRelayUsage(const Context& ctx, const UpsertRelayUsageParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.Hour, arg.BytesUp, arg.BytesDown};
  return kind::None(*db_, ctx, kUpsertRelayUsage, args);
}

}  // namespace brimoth::queries
