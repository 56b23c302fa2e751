// The periodic runner of the server's background jobs, and the account purge that runs on it.
//
// A Worker runs one Job once at start and then on every tick of a fixed interval until its
// context ends. Each worker has one task, so its job never runs twice at once, and a tick that
// falls due while the job runs waits as one. A job gets the time of the tick that started it and
// never reads a clock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/template.hpp"

namespace brimoth::cleanup {

class Job {
 public:
  virtual ~Job() = default;
  virtual Status Clean(const Context& ctx, Time now) = 0;
};

// A function that is a Job.
class JobFunc final : public Job {
 public:
  using Fn = std::function<Status(const Context& ctx, Time now)>;
  explicit JobFunc(Fn fn) : fn_(std::move(fn)) {}
  Status Clean(const Context& ctx, Time now) override { return fn_ ? fn_(ctx, now) : Ok(); }

 private:
  Fn fn_;
};

// One error holding every member in order: its text is the members' texts one per line, and
// each member stays reachable by Is and As. Nothing when `errs` is empty.
std::optional<Error> JoinErrors(std::vector<Error> errs);

// Runs every present job in order with the same context and time, each even after an earlier
// one failed, and gives their failures joined (JoinErrors). No jobs, or only null ones: success.
std::shared_ptr<Job> MultiJob(std::vector<std::shared_ptr<Job>> jobs);

class Worker {
 public:
  // The system clock; no argument is checked before Run.
  Worker(Duration interval, std::shared_ptr<Job> job, Logger logger);
  // Ticks come from `clock`, which must outlive the worker.
  Worker(Duration interval, std::shared_ptr<Job> job, Logger logger, Clock& clock);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // "cleanup: interval must be positive", "cleanup: job must not be nil", or an ended context's
  // error without running the job. Otherwise the job at once with the clock's time (a failure
  // logged "startup cleanup job failed"), then on every tick with the tick's time ("cleanup job
  // failed"), until the context ends; gives the context's error then. A run that fails once the
  // context has ended is not logged: the shutdown cut it short.
  Status Run(const Context& ctx);

 private:
  Duration interval_;
  std::shared_ptr<Job> job_;
  Logger logger_;
  Clock* clock_;
};

std::unique_ptr<Worker> NewWorker(Duration interval, std::shared_ptr<Job> job, Logger logger);

// --- Account purge ---

// A soft-deleted account past its grace period; the purge reads nothing else about it, so
// nothing needs reading once its rows are gone.
struct PermanentDeleteCandidate {
  std::string ID;
  std::string Email;
  std::string Locale;
  Time DeletedAt{};
};

// The account is no longer awaiting its purge (another process purged it meanwhile, or its owner
// took it back): nothing was done, and nobody is to be told.
inline const Error ErrAccountGone = Error::New("cleanup: account no longer awaiting purge");

// The purge's storage.
class PermanentDeleteStore {
 public:
  virtual ~PermanentDeleteStore() = default;
  // Accounts deleted at or before `cutoff`, earliest deletion first.
  virtual Result<std::vector<PermanentDeleteCandidate>> ListUsersForPermanentDelete(
      const Context& ctx, Time cutoff) = 0;
  // Removes the account and everything it holds, in one transaction that holds the account
  // first; ErrAccountGone when it is no longer a deleted account.
  virtual Status PermanentlyDeleteUser(const Context& ctx, std::string_view userID,
                                       std::string_view email, Time now) = 0;
};

class MailNotifier {
 public:
  virtual ~MailNotifier() = default;
  virtual Status SendAccountDeleted(const Context& ctx, std::string_view email,
                                    std::string_view locale, Time when) = 0;
};

// Renders "account_deleted" and hands it straight to the mailer. It queues no outbox row: the
// purge has already removed the account's mails, and a row queued now would outlive the account
// (keeping its address) and could be delivered a second time.
class OutboxMailNotifier final : public MailNotifier {
 public:
  // The notice renders with `settings`.
  OutboxMailNotifier(std::shared_ptr<mail::Mailer> mailer, mail::Settings settings,
                     std::string from)
      : mailer_(std::move(mailer)), settings_(std::move(settings)), from_(std::move(from)) {}
  // Success without a mailer; else the render's or the mailer's error.
  Status SendAccountDeleted(const Context& ctx, std::string_view email, std::string_view locale,
                            Time when) override;

 private:
  std::shared_ptr<mail::Mailer> mailer_;
  mail::Settings settings_;
  std::string from_;  // empty: the built-in sender
};

inline constexpr Duration kDefaultGracePeriod = std::chrono::hours(30 * 24);

// Ends the grace period of deleted accounts: purges each account deleted at least the grace
// period before the run, and only once the purge has committed tells the user by mail. Several
// processes may run it on one database: an account one of them purged is gone for the others,
// who tell nobody.
class AccountDeleteJob final : public Job {
 public:
  AccountDeleteJob(std::shared_ptr<PermanentDeleteStore> store,
                   std::shared_ptr<MailNotifier> notifier, Logger logger)
      : store_(std::move(store)), notifier_(std::move(notifier)), logger_(std::move(logger)) {}

  AccountDeleteJob& WithGracePeriod(Duration d) {
    gracePeriod_ = d;
    return *this;
  }

  // "cleanup: store must not be nil"; the listing's error unchanged; else the purge failures
  // joined in candidate order. A notice that fails is only logged.
  Status Clean(const Context& ctx, Time now) override;

 private:
  std::shared_ptr<PermanentDeleteStore> store_;
  std::shared_ptr<MailNotifier> notifier_;
  Logger logger_;
  Duration gracePeriod_ = kDefaultGracePeriod;
};

std::shared_ptr<AccountDeleteJob> NewAccountDeleteJob(std::shared_ptr<PermanentDeleteStore> store,
                                                      std::shared_ptr<MailNotifier> notifier,
                                                      Logger logger);

}  // namespace brimoth::cleanup
