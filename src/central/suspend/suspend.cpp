/*
 * Each pass of Clean swaps in the new list under the mutex, works through it unlocked, then stores
 * the closes that failed for the next pass to retry. IsSuspended reads the same list from other
 * threads.
 */
#include "src/central/suspend/suspend.hpp"

#include <utility>

namespace brimoth::suspend {

Status Watcher::Clean(const Context& ctx, Time) {
  if (!source_) return Ok();
  auto ids = source_->SuspendedWorkspaces(ctx);
  // Returning before any state changes keeps the last good list in force.
  if (!ids) {
    logger_.Error("suspend watcher: load suspended workspaces", {{"err", ids.error()}});
    return Ok();
  }
  std::set<std::string, std::less<>> nowSuspended(ids->begin(), ids->end());
  std::set<std::string, std::less<>> prevSuspended;
  std::set<std::string, std::less<>> prevPending;
  std::shared_ptr<Enforcer> enforcer;
  bool tracked;
  {
    // The new set is answered before the enforcer runs: a node that reconnects while its
    // workspace is being closed must already be refused, or it would stay.
    MutexLock lock(mu_);
    prevSuspended = std::exchange(suspended_, std::move(nowSuspended));
    prevPending = pendingClose_;
    // This copy keeps the enforcer alive for the whole pass, even if SetEnforcer replaces it
    // meanwhile.
    enforcer = enforcer_;
    tracked = tracked_;
    tracked_ = true;
  }
  std::set<std::string, std::less<>> nowPending;
  for (const std::string& id : *ids) {
    // Skips a workspace already dealt with. One listed before whose close failed is still pending,
    // so it is tried again.
    if (tracked && prevSuspended.contains(id) && !prevPending.contains(id)) continue;
    if (enforcer) {
      if (Status st = enforcer->CloseWorkspaceSessions(ctx, id); !st) {
        nowPending.insert(id);
        logger_.Error("suspend watcher: close workspace sessions",
                      {{"workspace_id", id}, {"err", st.error()}});
        // Skips the warning, which is logged only once the close has worked.
        continue;
      }
    }
    logger_.Warn("workspace suspended by operator; relay connections and sessions are blocked",
                 {{"workspace_id", id}});
  }
  // The set is rebuilt on each pass, so a workspace no longer suspended drops out of the retries.
  MutexLock lock(mu_);
  pendingClose_ = std::move(nowPending);
  return Ok();
}

bool Watcher::IsSuspended(std::string_view workspaceID) {
  MutexLock lock(mu_);
  return tracked_ && suspended_.contains(workspaceID);
}

void Watcher::SetEnforcer(std::shared_ptr<Enforcer> enforcer) {
  MutexLock lock(mu_);
  enforcer_ = std::move(enforcer);
}

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Source> source, Logger logger) {
  return std::make_shared<Watcher>(std::move(source), nullptr, std::move(logger));
}

}  // namespace brimoth::suspend
