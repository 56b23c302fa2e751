// The suspended-workspace watcher: a periodic job that reads the suspended workspaces from
// storage, keeps them in memory and acts once on each workspace suspended since its last good
// pass (hands it to the enforcer, if one is set, and logs it). Its mutex is never held across
// storage or the enforcer; IsSuspended and SetEnforcer may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/cleanup/cleanup.hpp"

namespace brimoth::suspend {

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::vector<std::string>> SuspendedWorkspaces(const Context& ctx) = 0;
};

// Closes every relay connection and session of a workspace; an error when closing failed.
class Enforcer {
 public:
  virtual ~Enforcer() = default;
  virtual Status CloseWorkspaceSessions(const Context& ctx, std::string_view workspaceID) = 0;
};

class Watcher final : public cleanup::Job {
 public:
  Watcher(std::shared_ptr<Source> source, std::shared_ptr<Enforcer> enforcer, Logger logger)
      : source_(std::move(source)), enforcer_(std::move(enforcer)), logger_(std::move(logger)) {}

  // One pass; always succeeds (failures are logged), so the worker never logs it as failed.
  Status Clean(const Context& ctx, Time now) override;

  // False before the first good pass; else whether the last good pass listed the workspace.
  // A pass's list is answered from the moment it is read, before its workspaces are acted on.
  bool IsSuspended(std::string_view workspaceID);
  // Used from the next pass on.
  void SetEnforcer(std::shared_ptr<Enforcer> enforcer);

 private:
  std::shared_ptr<Source> source_;
  Mutex mu_;
  std::shared_ptr<Enforcer> enforcer_ BRIMOTH_GUARDED_BY(mu_);
  Logger logger_;
  std::set<std::string, std::less<>> suspended_ BRIMOTH_GUARDED_BY(mu_);
  bool tracked_ BRIMOTH_GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> pendingClose_ BRIMOTH_GUARDED_BY(mu_);
};

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Source> source, Logger logger);

}  // namespace brimoth::suspend
