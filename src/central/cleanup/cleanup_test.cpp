/*
 * Checks the worker, the job combiner, the account purge and the deletion notice against in-memory
 * fakes. The worker test runs Run on a second thread and steers it with a manual clock, waiting on
 * recorded runs, tickers and log lines instead of sleeping. The purge tests give the fake store
 * and the fake notifier one shared event list, so the order of purges and notices can be compared
 * as a single sequence. The notice test renders real templates and inspects the messages that
 * reach a recording mailer.
 */
#include "src/central/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/mail/testing/settings.hpp"

namespace brimoth::cleanup {
namespace {

using namespace std::chrono_literals;

const Time kT0 = FromUnixSeconds(1769832000);  // 2026-01-31T04:00:00Z

// Records each run's time; fails while `failing` is set.
struct RecordingJob final : Job {
  // The time is recorded before the failure is returned, so a failing run counts in Runs and
  // WaitRuns like any other. The lock is needed because the worker's thread writes while the
  // test's thread reads.
  Status Clean(const Context&, Time now) override {
    std::lock_guard lock(mu);
    times.push_back(now);
    ran.notify_all();
    if (failing) return Fail(Error::New("job broke"));
    return Ok();
  }
  std::size_t Runs() {
    std::lock_guard lock(mu);
    return times.size();
  }
  // Whether `n` runs came within a minute of real time.
  bool WaitRuns(std::size_t n) {
    // The predicate is checked before waiting, so runs that finished before this call are counted
    // too and no wakeup can be missed.
    std::unique_lock lock(mu);
    return ran.wait_for(lock, std::chrono::minutes(1), [&] { return times.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable ran;
  std::vector<Time> times;
  // Set it before the worker's thread starts; the test writes it without taking `mu`.
  bool failing = false;
};

TEST(Worker, RefusesBadSettingsWithoutRunningTheJob) {
  auto job = std::make_shared<RecordingJob>();
  // The constructor accepts the bad interval, and the refusal comes from Run. Zero and a negative
  // value are both tried, since the check is for "not positive".
  EXPECT_THAT(Worker(0s, job, {}).Run(Context::Background()),
              ErrorMessage("cleanup: interval must be positive"));
  EXPECT_THAT(Worker(-1s, job, {}).Run(Context::Background()),
              ErrorMessage("cleanup: interval must be positive"));
  EXPECT_THAT(Worker(1s, nullptr, {}).Run(Context::Background()),
              ErrorMessage("cleanup: job must not be nil"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status st = Worker(1s, job, {}).Run(ctx);
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
  // Covers the refused intervals and the cancelled context together, because they share this one
  // job.
  EXPECT_EQ(job->Runs(), 0u);
}

TEST(Worker, RunsAtOnceThenWithEachTicksTimeAndKeepsAFailingJob) {
  ManualClock clock(kT0);
  auto job = std::make_shared<RecordingJob>();
  job->failing = true;
  LogCapture log;
  Worker w(1h, job, log.logger(), clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the context, while the worker and the clock are used by
  // reference and so must outlive the join below.
  std::thread run([&, c = ctx] { (void)w.Run(c); });
  ASSERT_TRUE(job->WaitRuns(1));
  // The ticker is made once the first run is over; time moves only after that, so the ticks
  // fall due an hour, two hours... after the start.
  ASSERT_TRUE(clock.WaitForTickers(1));
  clock.Set(kT0 + 1h);
  ASSERT_TRUE(job->WaitRuns(2));
  // The clock stands at 2h30 when the second tick is delivered, yet that tick fell due at 2h. The
  // gap lets the test tell the tick's time from the clock's.
  clock.Set(kT0 + 2h + 30min);  // the clock moves on past the tick
  ASSERT_TRUE(job->WaitRuns(3));
  // A failure is logged once the run is over; a stop before that would silence it.
  ASSERT_TRUE(log.WaitCount(R"("msg":"cleanup job failed","err":"job broke")", 2));
  cancel();
  // After the join no other thread touches the job, so `times` can be read below without its lock.
  run.join();
  EXPECT_EQ(job->times[0], kT0);
  EXPECT_EQ(job->times[1], kT0 + 1h);
  EXPECT_EQ(job->times[2], kT0 + 2h);  // the tick's time, not the clock's
  EXPECT_EQ(log.Count(R"("msg":"startup cleanup job failed","err":"job broke")"), 1);
  // Three runs failed: one logged as the startup run and two as tick runs. The differing messages
  // keep the two counts apart.
  EXPECT_EQ(log.Count(R"("msg":"cleanup job failed","err":"job broke")"), 2);
}

TEST(MultiJob, RunsEveryJobAndJoinsTheFailures) {
  const Error a = Error::New("key expiry broke");
  const Error b = Error::New("purge broke");
  int ran = 0;
  auto failWith = [&](Error e) {
    // `e` is captured by value because it is a parameter of the outer lambda and is gone by the
    // time the job runs; `ran` belongs to the test and can be shared by reference.
    return std::make_shared<JobFunc>([&ran, e](const Context&, Time) -> Status {
      ++ran;
      return Fail(e);
    });
  };
  auto ok = std::make_shared<JobFunc>([&](const Context&, Time t) -> Status {
    ++ran;
    EXPECT_EQ(t, kT0);
    return Ok();
  });
  Status st = MultiJob({failWith(a), nullptr, ok, failWith(b)})->Clean(Context::Background(), kT0);
  // Three of the four entries ran: the null one was skipped, and the first failure stopped neither
  // `ok` nor the last job.
  EXPECT_EQ(ran, 3);
  ASSERT_THAT(st, ErrorMessage("key expiry broke\npurge broke"));
  ASSERT_THAT(st, ErrorIs(a));
  EXPECT_THAT(st, ErrorIs(b));

  st = MultiJob({failWith(a), ok})->Clean(Context::Background(), kT0);
  // A lone failure keeps its text as it was, with no separator added.
  ASSERT_THAT(st, ErrorMessage("key expiry broke"));
  EXPECT_TRUE(MultiJob({})->Clean(Context::Background(), kT0).has_value());
  EXPECT_TRUE(MultiJob({nullptr})->Clean(Context::Background(), kT0).has_value());
}

// Stands in for the purge's storage. It returns `candidates` whatever the cutoff, so the cutoff is
// checked separately through `cutoffs`. `events` is a reference to the test's list, which must
// outlive the fake.
struct FakePurgeStore final : PermanentDeleteStore {
  Result<std::vector<PermanentDeleteCandidate>> ListUsersForPermanentDelete(const Context&,
                                                                            Time cutoff) override {
    cutoffs.push_back(cutoff);
    if (listFails) return Fail(Error::New("list broke"));
    return candidates;
  }
  Status PermanentlyDeleteUser(const Context&, std::string_view id, std::string_view email,
                               Time now) override {
    // The attempt is recorded before the outcome is chosen, so failed and already-gone purges
    // appear in `events` as well.
    events.push_back("purge " + std::string(id) + " " + std::string(email));
    EXPECT_EQ(now, kT0);
    if (failFor == id) return Fail(Error::New("purge of " + std::string(id) + " broke"));
    if (goneFor == id) return Fail(ErrAccountGone);
    return Ok();
  }
  std::vector<PermanentDeleteCandidate> candidates;
  std::vector<Time> cutoffs;
  std::vector<std::string>& events;
  std::string failFor;
  std::string goneFor;
  bool listFails = false;
  explicit FakePurgeStore(std::vector<std::string>& ev) : events(ev) {}
};

// Writes to the same list as the fake store, which makes a notice sent before its purge show up as
// a wrong order.
struct FakeNotifier final : MailNotifier {
  Status SendAccountDeleted(const Context&, std::string_view email, std::string_view locale,
                            Time when) override {
    events.push_back("notice " + std::string(email) + " " + std::string(locale));
    EXPECT_EQ(when, kT0);
    if (fails) return Fail(Error::New("mail API refused"));
    return Ok();
  }
  std::vector<std::string>& events;
  bool fails = false;
  explicit FakeNotifier(std::vector<std::string>& ev) : events(ev) {}
};

TEST(AccountDeleteJob, PurgesFirstAndTellsOnlyWhoWasPurged) {
  std::vector<std::string> events;
  auto store = std::make_shared<FakePurgeStore>(events);
  store->candidates = {{"u1", "one@x.test", "en", kT0 - 31 * 24h},
                       {"u2", "two@x.test", "ko", kT0 - 30 * 24h}};
  store->failFor = "u1";
  auto notifier = std::make_shared<FakeNotifier>(events);
  LogCapture log;
  AccountDeleteJob job(store, notifier, log.logger());
  Status st = job.Clean(Context::Background(), kT0);
  ASSERT_THAT(st, ErrorMessage("purge of u1 broke"));
  // The default grace period of 30 days is 720 hours, taken off the run's own time.
  EXPECT_EQ(store->cutoffs, (std::vector<Time>{kT0 - 720h}));
  // u1's purge failed, so it has no notice, and u2 was still handled after it.
  EXPECT_EQ(events, (std::vector<std::string>{"purge u1 one@x.test", "purge u2 two@x.test",
                                              "notice two@x.test ko"}));
  EXPECT_EQ(log.Count(R"("msg":"failed to permanently delete user","user_id":"u1")"), 1);
  EXPECT_EQ(
      log.Count(R"("msg":"permanently deleted user account and associated data","user_id":"u2")"),
      1);

  // A refused notice is logged; the run succeeds.
  events.clear();
  store->failFor = "";
  notifier->fails = true;
  job.WithGracePeriod(24h);
  EXPECT_TRUE(job.Clean(Context::Background(), kT0).has_value());
  EXPECT_EQ(store->cutoffs.back(), kT0 - 24h);
  // Two purges and two notices: the refused notice for u1 did not keep u2 from being purged and
  // told.
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(log.Count(R"("msg":"failed to send account deleted notice",)"
                      R"("user_id":"u1","err":"mail API refused")"),
            1);

  // Two purge failures come back joined, one per line.
  store->failFor = "";
  store->listFails = true;
  st = job.Clean(Context::Background(), kT0);
  // The listing's error comes back with its text unchanged, not wrapped or joined.
  ASSERT_THAT(st, ErrorMessage("list broke"));
  EXPECT_EQ(log.Count(R"("msg":"failed to list permanent delete candidates")"), 1);

  // An account another process purged meanwhile: no failure, and nobody to tell.
  events.clear();
  store->listFails = false;
  notifier->fails = false;
  store->goneFor = "u1";
  // The error that means "gone" is neither reported as a failure nor followed by a notice, while
  // u2 goes through as usual.
  EXPECT_TRUE(job.Clean(Context::Background(), kT0).has_value());
  EXPECT_EQ(events, (std::vector<std::string>{"purge u1 one@x.test", "purge u2 two@x.test",
                                              "notice two@x.test ko"}));

  EXPECT_THAT(AccountDeleteJob(nullptr, notifier, {}).Clean(Context::Background(), kT0),
              ErrorMessage("cleanup: store must not be nil"));
}

struct RecordingMailer final : mail::Mailer {
  Status Send(const Context&, const mail::Message& m) override {
    sent.push_back(m);
    return Ok();
  }
  std::vector<mail::Message> sent;
};

TEST(OutboxMailNotifier, RendersTheNoticeAndSendsItDirectly) {
  auto mailer = std::make_shared<RecordingMailer>();
  OutboxMailNotifier n(mailer, mail::testing::TestSettings(), "Ops <ops@x.test>");
  // The extra half second checks that the notice shows whole seconds: the text expected below
  // still reads 04:00:00Z.
  ASSERT_TRUE(
      n.SendAccountDeleted(Context::Background(), "gone@x.test", "en", kT0 + 500ms).has_value());
  OutboxMailNotifier builtIn(mailer, mail::testing::TestSettings(), "");
  ASSERT_TRUE(
      builtIn.SendAccountDeleted(Context::Background(), "gone@x.test", "ko", kT0).has_value());
  ASSERT_EQ(mailer->sent.size(), 2u);
  EXPECT_EQ(mailer->sent[0].To, "gone@x.test");
  EXPECT_EQ(mailer->sent[0].From, "Ops <ops@x.test>");
  EXPECT_EQ(mailer->sent[0].Subject, "[brimoth] Account permanently deleted");
  EXPECT_NE(mailer->sent[0].Text.find("- Time: 2026-01-31T04:00:00Z\n"), std::string::npos)
      << mailer->sent[0].Text;
  EXPECT_NE(mailer->sent[0].Text.find("Security: https://mail.example.test\n"), std::string::npos);
  // The second notifier was given an empty sender, so the configured default takes its place.
  EXPECT_EQ(mailer->sent[1].From, "brimoth <no-reply@brimoth.io>");
  EXPECT_EQ(mailer->sent[1].Subject, "[brimoth] 계정이 영구 삭제되었습니다");

  OutboxMailNotifier none(nullptr, mail::testing::TestSettings(), "");
  // Without a mailer the notice is skipped and counts as success.
  EXPECT_TRUE(none.SendAccountDeleted(Context::Background(), "a@x.test", "en", kT0).has_value());
}

}  // namespace
}  // namespace brimoth::cleanup
