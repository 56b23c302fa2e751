// The state the operator sets with the admin commands and background workers read: published
// releases with the global pause of the staged update roll-out, and workspace suspension.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/queries/releases.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::store {

inline const Error ErrReleaseRepositoryNoDatabase =
    Error::New("store: release repository has no database");
inline const Error ErrWorkspaceAdminRepositoryNoDatabase =
    Error::New("store: workspace admin repository has no database");

struct Release {
  std::string Version;
  Time PublishedAt{};  // the zero time when the column is NULL
  bool Paused = false;
  bool Security = false;

  friend bool operator==(const Release&, const Release&) = default;
};

Release releaseFromRow(const queries::Release& row);

// Holds the process's Store and nothing else; each operation is exactly one transaction.
class ReleaseRepository {
 public:
  explicit ReleaseRepository(const Store* store) : store_(store) {}

  // Registers a version unpaused; a known version only takes the new publication time.
  Status Upsert(const Context& ctx, std::string_view version, Time published_at,
                bool security) const;
  // nullopt when the version is not registered.
  Result<std::optional<Release>> Get(const Context& ctx, std::string_view version) const;
  // The release published last; nullopt when there is none.
  Result<std::optional<Release>> Latest(const Context& ctx) const;
  // Gives every registered release the flag.
  Status SetPaused(const Context& ctx, bool paused) const;

 private:
  const Store* store_;
};

// Holds the process's Store and nothing else; each operation is exactly one transaction.
class WorkspaceAdminRepository {
 public:
  explicit WorkspaceAdminRepository(const Store* store) : store_(store) {}

  // Suspends the workspace since `at` (replacing an earlier time) or resumes it. An unknown
  // workspace fails with auth::ErrNotFound inside the transaction's wrapping.
  Status SetSuspended(const Context& ctx, std::string_view workspace_id, bool suspended,
                      Time at) const;
  // auth::ErrNotFound itself for an unknown workspace.
  Result<bool> IsSuspended(const Context& ctx, std::string_view workspace_id) const;
  // Every suspended workspace, in no particular order.
  Result<std::vector<std::string>> SuspendedWorkspaces(const Context& ctx) const;

 private:
  const Store* store_;
};

inline ReleaseRepository NewReleaseRepository(const Store* store) {
  return ReleaseRepository(store);
}
inline WorkspaceAdminRepository NewWorkspaceAdminRepository(const Store* store) {
  return WorkspaceAdminRepository(store);
}

}  // namespace brimoth::store
