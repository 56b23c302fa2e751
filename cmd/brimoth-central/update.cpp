/*
 * Carries the newest stored release and its pause flag into the notifier. Each Clean reloads from
 * the source, compares the result with what the last successful load saw, and passes on the
 * differences before it ticks the notifier. Pause writes through to the notifier without updating
 * that remembered state, so the next reload sees a changed flag and sets it once more, harmlessly.
 */
#include "cmd/brimoth-central/update.hpp"

namespace brimoth::central {

Result<std::pair<notify::Release, bool>> releaseSource::Latest(const Context& ctx) {
  auto r = repo_.Latest(ctx);
  if (!r) return Fail(r.error());
  if (!*r) return std::pair{notify::Release{}, false};
  const store::Release& s = **r;
  return std::pair{notify::Release{s.Version, s.PublishedAt, s.Paused, s.Security}, true};
}

Status releaseSource::SetPaused(const Context& ctx, bool paused) {
  return repo_.SetPaused(ctx, paused);
}

void updateAnnouncer::refresh(const Context& ctx) {
  auto latest = source_->Latest(ctx);
  if (!latest) {
    if (latest.error().Is(ErrCanceled)) return;
    logger_.Error("load staged release", {{"err", latest.error()}});
    return;
  }
  // Taken after the load, so a slow database read does not hold the mutex.
  MutexLock lock(mu_);
  auto& [r, found] = *latest;
  if (!found) {
    // An empty lastSeen_ version means the previous load found nothing either, so a removal is
    // reported once.
    if (haveState_ && !lastSeen_.Version.empty()) {
      notifier_->SetRelease(std::nullopt);
      logger_.Info("staged update release removed");
    }
    lastSeen_ = notify::Release{};
    haveState_ = true;
    return;
  }
  // The publish time counts too: registering the same version again makes it a new release.
  bool fresh =
      !haveState_ || r.Version != lastSeen_.Version || r.PublishedAt != lastSeen_.PublishedAt;
  // A changed security flag resends the whole release, while a changed pause flag alone takes the
  // quieter branch below.
  if (fresh || r.Security != lastSeen_.Security) {
    notifier_->SetRelease(r);
    logger_.Info("staged update release loaded",
                 {{"version", r.Version}, {"paused", r.Paused}, {"security", r.Security}});
  } else if (r.Paused != lastSeen_.Paused) {
    notifier_->SetPaused(r.Paused);
  }
  lastSeen_ = r;
  haveState_ = true;
}

Status updateAnnouncer::Clean(const Context& ctx, Time now) {
  refresh(ctx);
  (void)notifier_->Tick(ctx, now);  // the count is only of use to a caller that sends
  return Ok();
}

Status updateAnnouncer::Pause(const Context& ctx, bool paused) {
  if (Status st = source_->SetPaused(ctx, paused); !st) {
    return Fail(Error::Wrap("admin pause staged update", st.error()));
  }
  notifier_->SetPaused(paused);
  return Ok();
}

std::shared_ptr<updateAnnouncer> newUpdateAnnouncer(std::shared_ptr<notify::Notifier> notifier,
                                                    std::shared_ptr<ReleaseLoader> source,
                                                    Logger logger) {
  return std::make_shared<updateAnnouncer>(std::move(notifier), std::move(source),
                                           std::move(logger));
}

}  // namespace brimoth::central
