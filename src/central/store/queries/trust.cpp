/*
 * Reads and appends the per-workspace chains of trust entries, which are ordered by seq. An append
 * measures the entry if its stored size matters, reads the head to learn the last seq and hash,
 * and inserts the next entry. Two appenders that read the same head would pick the same seq, so
 * the head read and the insert belong in one transaction under the workspace row lock. No
 * statement here updates or deletes an entry. The object keeps no state besides the database
 * handle.
 */
#include "src/central/store/queries/trust.hpp"

namespace brimoth::queries {
namespace {

constexpr std::string_view kGetAllTrustEntries = R"(-- name: GetAllTrustEntries :many
SELECT workspace_id, seq, hash, entry, kind, created_at, v, prev, sig
FROM trust_entries
WHERE workspace_id = $1
ORDER BY seq ASC)";

constexpr std::string_view kGetTrustHead = R"(-- name: GetTrustHead :one
SELECT seq, hash
FROM trust_entries
WHERE workspace_id = $1
ORDER BY seq DESC
LIMIT 1)";

// The start is inclusive: from seq 5 with a limit of 2, a chain ending at 9 gives 5 and 6, and the
// next page starts at 7.
constexpr std::string_view kGetTrustEntriesFromSeq = R"(-- name: GetTrustEntriesFromSeq :many
SELECT workspace_id, seq, hash, entry, kind, created_at, v, prev, sig
FROM trust_entries
WHERE workspace_id = $1 AND seq >= $2
ORDER BY seq ASC
LIMIT $3)";

// created_at is left to the database, as are v, prev and sig, so none of the four can be passed
// in.
constexpr std::string_view kInsertTrustEntry = R"(-- name: InsertTrustEntry :exec
INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind)
VALUES ($1, $2, $3, $4, $5))";

// Casting to jsonb and back normalises spacing, key order and duplicate keys, so the length can
// differ from that of the text sent: {"a":1} has 7 bytes but is rendered as {"a": 1} with 8. It
// touches no table and stores nothing.
constexpr std::string_view kMeasureTrustEntry = R"(-- name: MeasureTrustEntry :one
SELECT octet_length($1::jsonb::text))";

// Both queries for whole entries share this scan, so their column lists must keep the same order.
template <class R>
Status ScanTrustEntry(R& r, TrustEntry& e) {
  return r.Scan(e.WorkspaceID, e.Seq, e.Hash, e.Entry, e.Kind, e.CreatedAt, e.V, e.Prev, e.Sig);
}

}  // namespace

Result<std::vector<TrustEntry>> TrustQueries::GetAllTrustEntries(const Context& ctx,
                                                                 std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::Many<TrustEntry>(*db_, ctx, kGetAllTrustEntries, args,
                                [](auto& r, TrustEntry& e) { return ScanTrustEntry(r, e); });
}

Result<GetTrustHeadRow> TrustQueries::GetTrustHead(const Context& ctx,
                                                   std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::One<GetTrustHeadRow>(
      *db_, ctx, kGetTrustHead, args,
      [](auto& r, GetTrustHeadRow& h) { return r.Scan(h.Seq, h.Hash); });
}

Result<std::vector<TrustEntry>> TrustQueries::GetTrustEntriesFromSeq(
    const Context& ctx, const GetTrustEntriesFromSeqParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.Seq, arg.Limit};
  return kind::Many<TrustEntry>(*db_, ctx, kGetTrustEntriesFromSeq, args,
                                [](auto& r, TrustEntry& e) { return ScanTrustEntry(r, e); });
}

Status TrustQueries::InsertTrustEntry(const Context& ctx, const InsertTrustEntryParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.Seq, arg.Hash, arg.Entry, arg.Kind};
  return kind::None(*db_, ctx, kInsertTrustEntry, args);
}

Result<std::int32_t> TrustQueries::MeasureTrustEntry(const Context& ctx, const db::Json& entry) {
  const db::Param args[] = {entry};
  return kind::One<std::int32_t>(*db_, ctx, kMeasureTrustEntry, args,
                                 [](auto& r, std::int32_t& n) { return r.Scan(n); });
}

}  // namespace brimoth::queries
