// Statements of releases and workspace suspension. The update pause is global but lives in
// every release row; a release registered after a pause starts unpaused.
#include "src/central/store/queries/releases.hpp"

namespace brimoth::queries {
namespace {

// Latest means the newest published_at, not the highest version, so moving a publication time
// through kUpsertRelease can change which release is returned. Paused releases are not skipped;
// the flag comes back with the row.
constexpr std::string_view kGetLatestRelease = R"sql(-- name: GetLatestRelease :one
SELECT version, published_at, paused, security, created_at
FROM releases
ORDER BY published_at DESC
LIMIT 1)sql";

// Lists the same columns in the same order as kGetLatestRelease, because ScanRelease reads both.
constexpr std::string_view kGetRelease = R"sql(-- name: GetRelease :one
SELECT version, published_at, paused, security, created_at
FROM releases
WHERE version = $1)sql";

// Rows that already carry the flag are left alone.
constexpr std::string_view kSetReleasePaused = R"sql(-- name: SetReleasePaused :exec
UPDATE releases SET paused = $1 WHERE paused = NOT $1)sql";

// Registering a known version again moves only its publication time.
constexpr std::string_view kUpsertRelease = R"sql(-- name: UpsertRelease :exec
INSERT INTO releases (version, published_at, paused, security)
VALUES ($1, $2, false, $3)
ON CONFLICT (version) DO UPDATE SET published_at = excluded.published_at)sql";

// Two outcomes must be kept apart: a workspace that isn't suspended yields a row holding NULL,
// while an unknown id yields no row at all.
constexpr std::string_view kGetWorkspaceSuspended = R"sql(-- name: GetWorkspaceSuspended :one
SELECT suspended_at FROM workspaces WHERE id = $1)sql";

constexpr std::string_view kListSuspendedWorkspaces =
    R"sql(-- name: ListSuspendedWorkspaces :many
SELECT id FROM workspaces WHERE suspended_at IS NOT NULL)sql";

// Writes whatever $2 holds, so suspending a workspace again replaces the earlier time, and NULL
// clears it.
constexpr std::string_view kSetWorkspaceSuspended = R"sql(-- name: SetWorkspaceSuspended :execrows
UPDATE workspaces SET suspended_at = $2 WHERE id = $1)sql";

// Reads by position; a column added to one select list has to be added to the other and here at
// the same place.
template <class R>
Status ScanRelease(R& r, Release& rel) {
  return r.Scan(rel.Version, rel.PublishedAt, rel.Paused, rel.Security, rel.CreatedAt);
}

}  // namespace

Result<Release> ReleaseQueries::GetLatestRelease(const Context& ctx) {
  return kind::One<Release>(*db_, ctx, kGetLatestRelease, {},
                            [](auto& r, Release& rel) { return ScanRelease(r, rel); });
}

Result<Release> ReleaseQueries::GetRelease(const Context& ctx, std::string_view version) {
  const db::Param args[] = {version};
  return kind::One<Release>(*db_, ctx, kGetRelease, args,
                            [](auto& r, Release& rel) { return ScanRelease(r, rel); });
}

// The single argument is used twice in the statement: true sets the flag on rows where it is
// false, and false clears it where it is true. No version is taken, so one release can't be paused
// by itself.
Status ReleaseQueries::SetReleasePaused(const Context& ctx, bool paused) {
  const db::Param args[] = {paused};
  return kind::None(*db_, ctx, kSetReleasePaused, args);
}

// Three arguments fill four columns, since paused is a literal false in the statement. On a known
// version the conflict branch ignores Security and leaves the stored paused and security flags as
// they were.
Status ReleaseQueries::UpsertRelease(const Context& ctx, const UpsertReleaseParams& arg) {
  const db::Param args[] = {arg.Version, arg.PublishedAt, arg.Security};
  return kind::None(*db_, ctx, kUpsertRelease, args);
}

// Success alone doesn't mean suspended; the caller has to check whether the returned timestamp is
// NULL.
Result<db::Timestamp> ReleaseQueries::GetWorkspaceSuspended(const Context& ctx,
                                                            std::string_view workspace_id) {
  const db::Param args[] = {workspace_id};
  return kind::One<db::Timestamp>(*db_, ctx, kGetWorkspaceSuspended, args,
                                  [](auto& r, db::Timestamp& t) { return r.Scan(t); });
}

Result<std::vector<std::string>> ReleaseQueries::ListSuspendedWorkspaces(const Context& ctx) {
  return kind::Many<std::string>(*db_, ctx, kListSuspendedWorkspaces, {},
                                 [](auto& r, std::string& id) { return r.Scan(id); });
}

// Returns the number of rows matched: 0 tells the caller that the workspace doesn't exist, and 1
// that it does, even if it already held the same value.
Result<std::int64_t> ReleaseQueries::SetWorkspaceSuspended(const Context& ctx,
                                                           const SetWorkspaceSuspendedParams& arg) {
  const db::Param args[] = {arg.WorkspaceID, arg.SuspendedAt};
  return kind::Affected(*db_, ctx, kSetWorkspaceSuspended, args);
}

}  // namespace brimoth::queries
