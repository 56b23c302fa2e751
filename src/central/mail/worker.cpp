/*
 * Delivers due mails one at a time. A pass lists them, and for each one the store claims the row
 * and calls Decide, which renders and sends under that claim and returns the mark to store; the
 * attempt record it fills then goes to Report for the log and the memory. Two maps under mu_ carry
 * knowledge from pass to pass: when a mail last failed, and which mails went out without their
 * mark. Their lock is not held while a mail is sent.
 */
#include "src/central/mail/worker.hpp"

#include <algorithm>

namespace brimoth::mail {

// Attempts of 0 or less count as 1. With a base of 60 s, attempt 1 gives shift 0 and 60 s, attempt
// 5 gives shift 4 and 960 s, and from attempt 11 on the wait stays at 61440 s.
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

// The sender is built from settings_, since the parameter has been moved from by then; settings_
// must therefore stay declared before defaultFrom_. Options run last so that they can replace the
// defaults.
Worker::Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer,
               Settings settings, Clock& clock, std::initializer_list<WorkerOption> options)
    : store_(std::move(store)),
      mailer_(std::move(mailer)),
      settings_(std::move(settings)),
      defaultFrom_("brimoth <" + settings_.SupportMail + ">"),
      clock_(&clock) {
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
}

Worker::Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer,
               Settings settings, std::initializer_list<WorkerOption> options)
    : Worker(std::move(store), std::move(mailer), std::move(settings), SystemClock(), options) {}

namespace {

// A send and its mark run to their end once begun, a stop notwithstanding: the mail API
// client's own 10 s for the send, and as long again for claiming and marking the row.
constexpr Duration kDeliveryLimit = std::chrono::seconds(20);

}  // namespace

Status Worker::ProcessPending(const Context& ctx) {
  if (!store_ || !mailer_) return Fail(Error::New("mail: worker store or mailer is nil"));
  // One time serves the listing, the back-off checks and the marks, so a long pass judges its last
  // mail as it did its first.
  const Time now = clock_->Now();
  auto pending = store_->ListDue(ctx, now, baseBackoff_, batchLimit_);
  if (!pending) return Fail(Error::Wrap("mail: query pending", pending.error()));

  for (const OutboxItem& listed : *pending) {
    BRIMOTH_RETURN_IF_ERROR(ctx.Err());
    // Cancellation is cut off before the limit is set, so a stop cannot break a send; each mail
    // gets its own 20 s.
    auto [deliveryCtx, cancel] = WithTimeout(WithoutCancel(ctx), kDeliveryLimit);
    Attempt attempt;
    // If this callback gives no mark or is not run, attempt stays kNone and Report does nothing.
    auto claimed = store_->Deliver(deliveryCtx, listed.ID, [&](const OutboxItem& row) {
      return Decide(deliveryCtx, row, now, attempt);
    });
    cancel();
    Status recorded = claimed ? Ok() : Fail(claimed.error());
    // Must come before the return below, or a mail that was sent but not marked would not be
    // remembered.
    Report(listed.ID, attempt, recorded);
    // The row may not say what happened: another pass would act on a stale row. A mail the
    // mailer accepted is remembered, so this process only marks it later; after a restart it is
    // the one mail that can go out again.
    if (!recorded) return Fail(Error::Wrap("mail: record delivery", recorded.error()));
  }
  return Ok();
}

Result<std::optional<DeliveryMark>> Worker::Decide(const Context& ctx, const OutboxItem& row,
                                                   Time now, Attempt& attempt) {
  attempt.at = now;
  // Delivered already, only the mark is missing: never send it a second time.
  {
    MutexLock lock(mu_);
    if (auto it = sentUnmarked_.find(row.ID); it != sentUnmarked_.end()) {
      attempt.outcome = Attempt::kMarkOnly;
      return DeliveryMark::Sent(it->second);
    }
  }
  // The row as claimed rules: another worker may have tried it since it was listed.
  if (row.Attempts > 0) {
    // The wait starts at the remembered failure, else at the stored attempt time, else at
    // creation. A row with 0 attempts skips all this, whatever is remembered.
    Time last = row.CreatedAt;
    std::optional<Time> remembered;
    {
      MutexLock lock(mu_);
      if (auto it = lastAttempts_.find(row.ID); it != lastAttempts_.end()) remembered = it->second;
    }
    if (remembered) {
      last = *remembered;
    } else if (row.LastAttemptedAt && *row.LastAttemptedAt != Time{}) {
      last = *row.LastAttemptedAt;
    }
    // With 2 attempts, the last at 60 s, and a base of 60 s, the mail waits until 180 s and is due
    // at exactly that moment. nullopt leaves the attempt uncounted.
    if (now < last + BackoffDuration(baseBackoff_, row.Attempts)) return std::nullopt;
  }

  attempt.attempts = row.Attempts + 1;
  auto rendered = Render(settings_, row.Template, row.Locale, row.Params);
  if (!rendered) {
    attempt.outcome = Attempt::kRenderFailed;
    attempt.error = rendered.error();
    logger_.Error("failed to render mail template; marking as permanently failed",
                  {{"outbox_id", row.ID}, {"template", row.Template}, {"err", rendered.error()}});
    return DeliveryMark::Failure(attempt.attempts, rendered.error().Message(), true, now);
  }

  Message msg{row.ToEmail, defaultFrom_, rendered->Subject, rendered->Text, rendered->HTML};
  if (Status sent = mailer_->Send(ctx, msg); !sent) {
    // With 5 failures stored this attempt is the sixth, which reaches maxAttempts_ and is final.
    attempt.outcome = Attempt::kSendFailed;
    attempt.error = sent.error();
    // A message the mailer refuses as invalid (a blank recipient) is refused the same way on
    // every attempt: no back-off can help it.
    attempt.permanent = attempt.attempts >= maxAttempts_ || sent.error().Is(ErrInvalidMessage);
    return DeliveryMark::Failure(attempt.attempts, sent.error().Message(), attempt.permanent, now);
  }
  attempt.outcome = Attempt::kSent;
  return DeliveryMark::Sent(now);
}

void Worker::Report(const std::string& id, const Attempt& a, const Status& recorded) {
  switch (a.outcome) {
    case Attempt::kNone:
      return;
    case Attempt::kRenderFailed: {
      if (!recorded) {
        logger_.Warn("failed to update outbox item status after render error",
                     {{"outbox_id", id}, {"err", recorded.error()}});
      }
      MutexLock lock(mu_);
      lastAttempts_.erase(id);
      return;
    }
    case Attempt::kSendFailed:
      if (!recorded) {
        logger_.Warn("failed to record outbox failure in store",
                     {{"outbox_id", id}, {"attempts", a.attempts}, {"err", recorded.error()}});
      }
      if (!a.permanent) {
        {
          MutexLock lock(mu_);
          lastAttempts_[id] = a.at;
        }
        logger_.Warn("outbox delivery failed; scheduled for backoff retry",
                     {{"outbox_id", id}, {"attempts", a.attempts}, {"err", *a.error}});
      } else {
        {
          MutexLock lock(mu_);
          lastAttempts_.erase(id);
        }
        // An invalid message is final at any attempt, so it is logged apart from a mail that used
        // up its tries.
        if (a.error->Is(ErrInvalidMessage)) {
          logger_.Error("outbox mail is invalid; marked failed",
                        {{"outbox_id", id}, {"attempts", a.attempts}, {"err", *a.error}});
        } else {
          logger_.Error("outbox delivery reached max attempts; marked failed",
                        {{"outbox_id", id}, {"attempts", a.attempts}, {"err", *a.error}});
        }
      }
      return;
    case Attempt::kSent:
    case Attempt::kMarkOnly: {
      if (!recorded) {
        logger_.Error("failed to mark outbox as sent",
                      {{"outbox_id", id}, {"err", recorded.error()}});
      }
      MutexLock lock(mu_);
      lastAttempts_.erase(id);
      // A kMarkOnly attempt that fails again keeps the old entry: writing a.at would replace the
      // delivery time with the time of this pass, and the row would later get that as its sent
      // time.
      if (recorded) {
        sentUnmarked_.erase(id);
      } else if (a.outcome == Attempt::kSent) {
        sentUnmarked_[id] = a.at;
      }
      return;
    }
  }
}

Status Worker::Run(const Context& ctx) {
  if (interval_ <= Duration::zero())
    return Fail(Error::New("mail: worker interval must be positive"));
  if (!store_ || !mailer_) return Fail(Error::New("mail: store and mailer must not be nil"));
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());

  // A failed pass is logged and the loop goes on, so a passing store failure does not end the
  // worker.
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
                                  std::shared_ptr<Mailer> mailer, Settings settings,
                                  std::initializer_list<WorkerOption> options) {
  return std::make_unique<Worker>(std::move(store), std::move(mailer), std::move(settings),
                                  options);
}

}  // namespace brimoth::mail
