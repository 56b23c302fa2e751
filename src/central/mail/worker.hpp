// The outbox delivery worker: every 10 s it lists up to 50 queued mails that are due, renders
// each, hands it to the Mailer and records the outcome, retrying a failed mail with exponential
// back-off up to 6 attempts in all. A mail that can never go out (its template does not render,
// or the mailer refuses the message as invalid, ErrInvalidMessage) fails for good at its first
// attempt, with the error stored. One task runs Run; passes never overlap.
//
// Workers of several processes may serve one database: each attempt claims its row, and the
// send and its mark happen while the claim holds, so a mail goes to one worker at a time and a
// final row is never sent again. A send once begun runs to its end and is recorded even when a
// stop comes meanwhile (within a bound of its own); the stop is heeded between mails.
//
// When an outcome cannot be recorded the pass ends there. A mail that was handed to the mailer
// but could not be marked sent is remembered in memory: later passes only retry the mark for it
// and never send it again. After a restart the stored row rules, so at most that one mail can
// go out twice.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/outbox.hpp"
#include "src/central/mail/template.hpp"

namespace brimoth::mail {

// base × 2^min(attempts − 1, 10), for attempts of at least 1.
Duration BackoffDuration(Duration base, int attempts);

class Worker;
using WorkerOption = std::function<void(Worker&)>;

// Replaces the sender of every mail unless `from` is empty; without it, "brimoth <contact>" of
// the worker's settings.
WorkerOption WithDefaultFrom(std::string from);
WorkerOption WithLogger(Logger logger);

class Worker {
 public:
  // Mails render with `settings`. The system clock.
  Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer, Settings settings,
         std::initializer_list<WorkerOption> options = {});
  // Time and ticks come from `clock`, which must outlive the worker.
  Worker(std::shared_ptr<OutboxStore> store, std::shared_ptr<Mailer> mailer, Settings settings,
         Clock& clock, std::initializer_list<WorkerOption> options = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // One delivery pass under one reading of the clock. Fails when there is no store or mailer,
  // when listing fails ("mail: query pending: %w"), when an attempt cannot be claimed or its
  // outcome recorded ("mail: record delivery: %w"; the remaining mails wait), or with the
  // context's error when it ends mid-pass (the remaining mails wait). Failed sends of single
  // mails are only logged.
  Status ProcessPending(const Context& ctx);

  // A pass at once, then one per tick, until `ctx` ends; gives the context's error then.
  Status Run(const Context& ctx);

  void SetDefaultFrom(std::string from) {
    if (!from.empty()) defaultFrom_ = std::move(from);
  }
  void SetLogger(Logger logger) { logger_ = std::move(logger); }

 private:
  // What one attempt on a claimed row came to, for the log and the memory once it is recorded.
  struct Attempt {
    enum Outcome { kNone, kMarkOnly, kRenderFailed, kSendFailed, kSent } outcome = kNone;
    int attempts = 0;  // counting this one
    bool permanent = false;
    std::optional<Error> error;
    Time at{};
  };
  // On the claimed row: the mark to store, or nullopt while its back-off runs.
  Result<std::optional<DeliveryMark>> Decide(const Context& ctx, const OutboxItem& row, Time now,
                                             Attempt& attempt) BRIMOTH_EXCLUDES(mu_);
  // Logs the attempt and keeps the memory, once `recorded` says whether its mark was stored.
  void Report(const std::string& id, const Attempt& attempt, const Status& recorded)
      BRIMOTH_EXCLUDES(mu_);

  std::shared_ptr<OutboxStore> store_;
  std::shared_ptr<Mailer> mailer_;
  Settings settings_;
  Duration interval_ = std::chrono::seconds(10);
  Duration baseBackoff_ = std::chrono::seconds(60);
  int maxAttempts_ = 6;
  int batchLimit_ = 50;
  std::string defaultFrom_;
  Clock* clock_;
  Logger logger_;

  Mutex mu_;
  // Mails that failed and will be retried: the time of the last failed attempt.
  std::map<std::string, Time, std::less<>> lastAttempts_ BRIMOTH_GUARDED_BY(mu_);
  // Mails the mailer accepted whose MarkSent failed: when they were delivered.
  std::map<std::string, Time, std::less<>> sentUnmarked_ BRIMOTH_GUARDED_BY(mu_);
};

std::unique_ptr<Worker> NewWorker(std::shared_ptr<OutboxStore> store,
                                  std::shared_ptr<Mailer> mailer, Settings settings,
                                  std::initializer_list<WorkerOption> options = {});

}  // namespace brimoth::mail
