// The staged-update announcer: a periodic job that reloads the newest registered node-agent
// release and its pause flag into the update notifier, logs when the release changes, and lets
// the notifier hand out one batch of notices. Lock order: the announcer's mutex, then the
// notifier's; neither is held while a notice is sent.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/cleanup/cleanup.hpp"
#include "src/central/notify/notify.hpp"
#include "src/central/store/release_repository.hpp"

namespace brimoth::central {

// Where the announcer reads releases from.
class ReleaseLoader {
 public:
  virtual ~ReleaseLoader() = default;
  // The release published last; found false (and no error) when none is registered.
  virtual Result<std::pair<notify::Release, bool>> Latest(const Context& ctx) = 0;
  // Writes the flag into every release row.
  virtual Status SetPaused(const Context& ctx, bool paused) = 0;
};

// Storage's releases.
class releaseSource final : public ReleaseLoader {
 public:
  explicit releaseSource(store::ReleaseRepository repo) : repo_(repo) {}
  Result<std::pair<notify::Release, bool>> Latest(const Context& ctx) override;
  Status SetPaused(const Context& ctx, bool paused) override;

 private:
  store::ReleaseRepository repo_;
};

class updateAnnouncer final : public cleanup::Job {
 public:
  updateAnnouncer(std::shared_ptr<notify::Notifier> notifier, std::shared_ptr<ReleaseLoader> source,
                  Logger logger)
      : notifier_(std::move(notifier)), source_(std::move(source)), logger_(std::move(logger)) {}

  // Reloads the release, then one notifier tick; always succeeds (failures are logged).
  Status Clean(const Context& ctx, Time now) override;
  int Tick(const Context& ctx, Time now) { return notifier_->Tick(ctx, now); }
  void Enqueue(std::string_view nodeID) { notifier_->Enqueue(nodeID); }
  // Storage first; memory only once storage took it ("admin pause staged update: %w").
  Status Pause(const Context& ctx, bool paused);

 private:
  void refresh(const Context& ctx);

  std::shared_ptr<notify::Notifier> notifier_;
  std::shared_ptr<ReleaseLoader> source_;
  Logger logger_;
  Mutex mu_;
  notify::Release lastSeen_ BRIMOTH_GUARDED_BY(mu_);
  bool haveState_ BRIMOTH_GUARDED_BY(mu_) = false;
};

std::shared_ptr<updateAnnouncer> newUpdateAnnouncer(std::shared_ptr<notify::Notifier> notifier,
                                                    std::shared_ptr<ReleaseLoader> source,
                                                    Logger logger);

}  // namespace brimoth::central
