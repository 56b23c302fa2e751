// The statements of releases, the update pause and workspace suspension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A whole row of releases.
struct Release {
  std::string Version;
  db::Timestamp PublishedAt;
  // Each row has its own copy of the global pause, which SetReleasePaused brings to one value
  // across the table.
  bool Paused = false;
  bool Security = false;
  // Filled by the database, as UpsertRelease never supplies it.
  db::Timestamp CreatedAt;

  bool operator==(const Release&) const = default;
};

// Security counts only when the version is first registered; for a known version just PublishedAt
// is applied.
struct UpsertReleaseParams {
  std::string Version;
  db::Timestamp PublishedAt;
  bool Security = false;
};

struct SetWorkspaceSuspendedParams {
  std::string WorkspaceID;
  db::Timestamp SuspendedAt;  // NULL resumes the workspace
};

class ReleaseQueries {
 public:
  // Holds a pointer without owning it, so db must stay alive as long as this object is used.
  explicit ReleaseQueries(DBTX& db) : db_(&db) {}

  // Group releases.
  Result<Release> GetLatestRelease(const Context& ctx);
  Result<Release> GetRelease(const Context& ctx, std::string_view version);
  Status SetReleasePaused(const Context& ctx, bool paused);
  Status UpsertRelease(const Context& ctx, const UpsertReleaseParams& arg);

  // Group workspace_admin.
  Result<db::Timestamp> GetWorkspaceSuspended(const Context& ctx, std::string_view workspace_id);
  Result<std::vector<std::string>> ListSuspendedWorkspaces(const Context& ctx);
  // The count is 0 for an unknown workspace, which is not reported as an error.
  Result<std::int64_t> SetWorkspaceSuspended(const Context& ctx,
                                             const SetWorkspaceSuspendedParams& arg);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
