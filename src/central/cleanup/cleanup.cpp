/*
 * Runs background jobs on a timer and carries out the account purge as one such job. Worker::Run
 * drives a Job once at start and then per tick, handing it the time to work with; MultiJob folds
 * several jobs into one, so a single worker can drive them. AccountDeleteJob lists candidates from
 * its store, purges them one by one, and after a successful purge asks the notifier to send a
 * notice, which OutboxMailNotifier renders and mails. Failures inside a run are gathered and
 * merged by JoinErrors, so one bad job or account does not stop the rest.
 */
#include "src/central/cleanup/cleanup.hpp"

#include "src/base/timefmt.hpp"
#include "src/central/config/config.hpp"

namespace brimoth::cleanup {

std::optional<Error> JoinErrors(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += "\n";
    // The messages must be copied into `text` here, before `errs` is moved into the joined error
    // below. Messages "a" and "b" give "a\nb", with no newline at the end.
    text += errs[i].Message();
  }
  return Error::WithCauses(std::move(text), std::move(errs));
}

std::shared_ptr<Job> MultiJob(std::vector<std::shared_ptr<Job>> jobs) {
  return std::make_shared<JobFunc>(
      [jobs = std::move(jobs)](const Context& ctx, Time now) -> Status {
        std::vector<Error> errs;
        for (const auto& j : jobs) {
          if (!j) continue;
          if (Status st = j->Clean(ctx, now); !st) errs.push_back(st.error());
        }
        if (auto joined = JoinErrors(std::move(errs))) return Fail(*joined);
        return Ok();
      });
}

Worker::Worker(Duration interval, std::shared_ptr<Job> job, Logger logger)
    : Worker(interval, std::move(job), std::move(logger), SystemClock()) {}

Worker::Worker(Duration interval, std::shared_ptr<Job> job, Logger logger, Clock& clock)
    : interval_(interval), job_(std::move(job)), logger_(std::move(logger)), clock_(&clock) {}

Status Worker::Run(const Context& ctx) {
  if (interval_ <= Duration::zero()) return Fail(Error::New("cleanup: interval must be positive"));
  if (!job_) return Fail(Error::New("cleanup: job must not be nil"));
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());

  // A run that the shutdown cut short is no failure to report.
  if (Status st = job_->Clean(ctx, clock_->Now()); !st && !ctx.Done()) {
    logger_.Error("startup cleanup job failed", {{"err", st.error()}});
  }
  // The ticker is made only after the startup run, so the interval counts from the end of that
  // run: with an hour's interval, a startup run from 04:00 to 04:10 puts the first tick at 05:10.
  auto ticker = clock_->NewTicker(interval_);
  while (auto tick = ticker->Next(ctx)) {
    if (Status st = job_->Clean(ctx, *tick); !st && !ctx.Done()) {
      logger_.Error("cleanup job failed", {{"err", st.error()}});
    }
  }
  ticker->Stop();
  return ctx.Err();
}

std::unique_ptr<Worker> NewWorker(Duration interval, std::shared_ptr<Job> job, Logger logger) {
  return std::make_unique<Worker>(interval, std::move(job), std::move(logger));
}

Status OutboxMailNotifier::SendAccountDeleted(const Context& ctx, std::string_view email,
                                              std::string_view locale, Time when) {
  if (!mailer_) return Ok();
  mail::TemplateParams p;
  // `when` is the time of the purge run passed in by the job, not the moment the user deleted the
  // account.
  p.OccurredAt = FormatRFC3339(when);
  auto rendered = mail::Render(settings_, mail::kTemplateAccountDeleted, locale, p.JSON());
  if (!rendered) return Fail(rendered.error());
  mail::Message msg;
  msg.To = std::string(email);
  msg.From = from_.empty() ? std::string(config::kDefaultMailFrom) : from_;
  msg.Subject = std::move(rendered->Subject);
  msg.Text = std::move(rendered->Text);
  msg.HTML = std::move(rendered->HTML);
  return mailer_->Send(ctx, msg);
}

Status AccountDeleteJob::Clean(const Context& ctx, Time now) {
  if (!store_) return Fail(Error::New("cleanup: store must not be nil"));
  // With the default 30 days, a run at 2026-01-31T04:00Z asks for accounts deleted up to
  // 2026-01-01T04:00Z.
  auto candidates = store_->ListUsersForPermanentDelete(ctx, now - gracePeriod_);
  if (!candidates) {
    logger_.Error("failed to list permanent delete candidates", {{"err", candidates.error()}});
    return Fail(candidates.error());
  }
  std::vector<Error> failures;
  for (const PermanentDeleteCandidate& c : *candidates) {
    if (Status st = store_->PermanentlyDeleteUser(ctx, c.ID, c.Email, now); !st) {
      if (st.error().Is(ErrAccountGone)) continue;
      // The account stays marked deleted and is tried again next run; nobody is told it is
      // gone while it is not.
      logger_.Error("failed to permanently delete user", {{"user_id", c.ID}, {"err", st.error()}});
      failures.push_back(st.error());
      continue;
    }
    logger_.Info("permanently deleted user account and associated data", {{"user_id", c.ID}});
    if (!notifier_) continue;
    if (Status st = notifier_->SendAccountDeleted(ctx, c.Email, c.Locale, now); !st) {
      logger_.Warn("failed to send account deleted notice",
                   {{"user_id", c.ID}, {"err", st.error()}});
    }
  }
  // Only purge failures count here. A failed notice stays out, since its account is already purged
  // and a later run would not pick it up to try the mail again.
  if (auto joined = JoinErrors(std::move(failures))) return Fail(*joined);
  return Ok();
}

std::shared_ptr<AccountDeleteJob> NewAccountDeleteJob(std::shared_ptr<PermanentDeleteStore> store,
                                                      std::shared_ptr<MailNotifier> notifier,
                                                      Logger logger) {
  return std::make_shared<AccountDeleteJob>(std::move(store), std::move(notifier),
                                            std::move(logger));
}

}  // namespace brimoth::cleanup
