#include "src/central/mail/worker.hpp"

#include <algorithm>

#include "src/central/mail/template.hpp"

namespace brimoth::mail {

Duration BackoffDuration(Duration base, int attempts) {
  int shift = std::clamp(attempts - 1, 0, 10);
  return base * (std::int64_t{1} << shift);
}

WorkerOption WithDefaultFrom(std::string from) {
  return [from = std::move(from)](Worker& w) { w.SetDefaultFrom(from); };
}

WorkerOption WithLogger(Logger logger) {
  return [logger = std::move(logger)](Worker& w) { w.SetLogger(logger); };
}

Worker::Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer,
               Clock& clock, std::initializer_list<WorkerOption> options, int)
    : store_(std::move(store)),
      mailer_(std::move(mailer)),
      defaultFrom_("brimoth <" + CurrentSettings().SupportMail + ">"),
      clock_(&clock) {
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
}

Worker::Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer,
               std::initializer_list<WorkerOption> options)
    : Worker(std::move(store), std::move(mailer), SystemClock(), options, 0) {}

Worker::Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer,
               ManualClock& clock, std::initializer_list<WorkerOption> options)
    : Worker(std::move(store), std::move(mailer), static_cast<Clock&>(clock), options, 0) {}

Status Worker::ProcessPending(const Context& ctx) {
  if (!store_ || !mailer_) return Fail(Error::New("mail: worker store or mailer is nil"));
  auto pending = store_->ListPending(ctx, batchLimit_);
  if (!pending) return Fail(Error::Wrap("mail: query pending", pending.error()));
  const Time now = clock_->Now();

  for (const OutboxItem& item : *pending) {
    BRIMOTH_RETURN_IF_ERROR(ctx.Err());

    // Delivered already, only the mark is missing: never send it a second time.
    std::optional<Time> deliveredAt;
    {
      MutexLock lock(mu_);
      if (auto it = sentUnmarked_.find(item.ID); it != sentUnmarked_.end()) deliveredAt = it->second;
    }
    if (deliveredAt) {
      if (Status st = store_->MarkSent(ctx, item.ID, *deliveredAt); !st) {
        logger_.Error("failed to mark outbox as sent", {{"outbox_id", item.ID}, {"err", st.error()}});
        continue;
      }
      MutexLock lock(mu_);
      sentUnmarked_.erase(item.ID);
      lastAttempts_.erase(item.ID);
      continue;
    }

    if (item.Attempts > 0) {
      Time last = item.CreatedAt;
      std::optional<Time> remembered;
      {
        MutexLock lock(mu_);
        if (auto it = lastAttempts_.find(item.ID); it != lastAttempts_.end()) remembered = it->second;
      }
      if (remembered) {
        last = *remembered;
      } else if (item.LastAttemptedAt && *item.LastAttemptedAt != Time{}) {
        last = *item.LastAttemptedAt;
      }
      if (now < last + BackoffDuration(baseBackoff_, item.Attempts)) continue;
    }

    auto rendered = Render(item.Template, item.Locale, item.Params);
    if (!rendered) {
      logger_.Error("failed to render mail template; marking as permanently failed",
                    {{"outbox_id", item.ID}, {"template", item.Template}, {"err", rendered.error()}});
      if (Status st = store_->MarkFailed(ctx, item.ID, item.Attempts + 1,
                                         rendered.error().Message(), true, now);
          !st) {
        logger_.Warn("failed to update outbox item status after render error",
                     {{"outbox_id", item.ID}, {"err", st.error()}});
      }
      MutexLock lock(mu_);
      lastAttempts_.erase(item.ID);
      continue;
    }

    Message msg{item.ToEmail, defaultFrom_, rendered->Subject, rendered->Text, rendered->HTML};
    if (Status sent = mailer_->Send(ctx, msg); !sent) {
      const int n = item.Attempts + 1;
      const bool permanent = n >= maxAttempts_;
      if (Status st = store_->MarkFailed(ctx, item.ID, n, sent.error().Message(), permanent, now);
          !st) {
        logger_.Warn("failed to record outbox failure in store",
                     {{"outbox_id", item.ID}, {"attempts", n}, {"err", st.error()}});
      }
      if (!permanent) {
        {
          MutexLock lock(mu_);
          lastAttempts_[item.ID] = now;
        }
        logger_.Warn("outbox delivery failed; scheduled for backoff retry",
                     {{"outbox_id", item.ID}, {"attempts", n}, {"err", sent.error()}});
      } else {
        {
          MutexLock lock(mu_);
          lastAttempts_.erase(item.ID);
        }
        logger_.Error("outbox delivery reached max attempts; marked failed",
                      {{"outbox_id", item.ID}, {"attempts", n}, {"err", sent.error()}});
      }
      continue;
    }

    Status marked = store_->MarkSent(ctx, item.ID, now);
    if (!marked) {
      logger_.Error("failed to mark outbox as sent", {{"outbox_id", item.ID}, {"err", marked.error()}});
    }
    MutexLock lock(mu_);
    lastAttempts_.erase(item.ID);
    if (!marked) sentUnmarked_[item.ID] = now;
  }
  return Ok();
}

Status Worker::Run(const Context& ctx) {
  if (interval_ <= Duration::zero()) return Fail(Error::New("mail: worker interval must be positive"));
  if (!store_ || !mailer_) return Fail(Error::New("mail: store and mailer must not be nil"));
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());

  if (Status st = ProcessPending(ctx); !st) {
    logger_.Error("startup outbox processing failed", {{"err", st.error()}});
  }
  auto ticker = clock_->NewTicker(interval_);
  while (ticker->Next(ctx)) {
    if (Status st = ProcessPending(ctx); !st) {
      logger_.Error("periodic outbox processing failed", {{"err", st.error()}});
    }
  }
  ticker->Stop();
  return ctx.Err();
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<OutboxStore> store,
                                  std::shared_ptr<Mailer> mailer,
                                  std::initializer_list<WorkerOption> options) {
  return std::make_unique<Worker>(std::move(store), std::move(mailer), options);
}

}  // namespace brimoth::mail
