/*
 * Exercises the relay's rate limiter, usage accounting, session and node registration, shutdown
 * and background tasks against a fake repository, fake connections and a manual clock. Usage tests
 * record amounts into hourly buckets, flush them, and read back the rows the repository received.
 * Relay tests mostly go past the public interface to the relay's state, registering pairs and
 * nodes or spawning coroutines there, then judge the result by counts, errors and a shared log of
 * closes. Where other threads are involved, promises, a latch or bounded polling fix the order of
 * events, so the steps inside those tests can't be rearranged freely.
 */
#include "src/central/relay/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/testing/fakes.hpp"

namespace brimoth::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeRepository;
using testing::IoThread;

// Lies exactly on an hour, and so on a minute, boundary: adding less than 60 s stays in the same
// rate window and adding less than 1 h in the same usage hour. The expectations below depend on
// that.
const Time kTen = FromUnixSeconds(1767261600);  // 2026-01-01T10:00:00Z

TEST(RateLimiterTest, FixedWindowPerClockMinute) {
  simpleRateLimiter l(30);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.allow("n", kTen + 10s)) << i;
  // Windows follow the clock minute, not the first call: a request at 10:00:59 still counts
  // against the 30 made at 10:00:10, and one second later the key is free again.
  EXPECT_FALSE(l.allow("n", kTen + 59s));
  EXPECT_TRUE(l.allow("other", kTen + 59s));
  EXPECT_TRUE(l.allow("n", kTen + 60s)) << "a new minute opens a new window";
  // Many keys: windows of the current minute and the one before keep their counts.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(l.allow("k" + std::to_string(i), kTen + 61s));
  // The call at +60s already took one place in this minute, so 29 more make 30 and the next is
  // refused. It also shows that opening 300 other windows did not reset this one.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(l.allow("n", kTen + 61s));
  EXPECT_FALSE(l.allow("n", kTen + 61s));
  // "n", "other" and the 300 "k" keys. "other" was last used in the 10:00 minute, which is still
  // the minute before 10:01, so it counts too.
  EXPECT_EQ(l.keys(), 302u) << "nothing is older than the minute before";
  // Two minutes on, the next key to open a window takes every key of older windows with it.
  EXPECT_TRUE(l.allow("late", kTen + 181s));
  // 181 s is 10:03:01, so the windows of 10:00 and 10:01 are both older than the minute before and
  // only "late" is left.
  EXPECT_EQ(l.keys(), 1u);
  EXPECT_TRUE(l.allow("n", kTen + 181s)) << "a pruned key starts a full window";
}

// The collector gets a plain pointer to the repository, so the member order matters: usage is
// built last and destroyed first, while the repository still exists.
class UsageTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  ManualClock clock{kTen};
  UsageCollector usage{repo.get(), clock};
};

TEST_F(UsageTest, RecordsFallIntoUtcHoursAndNothingIsCountedTwice) {
  usage.RecordUp("", 10, kTen);
  // Amounts of zero or below open no bucket, in either direction, which is why the flush further
  // down has nothing to write.
  usage.RecordUp("w", 0, kTen);
  usage.RecordUp("w", -5, kTen);
  usage.RecordDown("w", -5, kTen);
  EXPECT_EQ(usage.BucketCount(), 0u);
  EXPECT_TRUE(usage.Flush(Context::Background()));
  EXPECT_TRUE(repo->usage().empty()) << "no traffic, no storage call";

  // One millisecond before 11:00 still belongs to the 10:00 row; the next two records, at 11:00
  // sharp, share a row with up 7 and down 3.
  usage.RecordUp("w", 100, kTen + 59min + 59s + 999ms);
  usage.RecordUp("w", 7, kTen + 1h);
  usage.RecordDown("w", 3, kTen + 1h);
  ASSERT_TRUE(usage.Flush(Context::Background()));
  auto rows = repo->usage();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (FakeRepository::UsageRow{"w", kTen, 100, 0}));
  EXPECT_EQ(rows[1], (FakeRepository::UsageRow{"w", kTen + 1h, 7, 3}));
  EXPECT_EQ(usage.BucketCount(), 2u) << "flushed buckets stay";
  // The buckets are still there but their counts went to zero with the first flush, so this one
  // adds no rows.
  ASSERT_TRUE(usage.Flush(Context::Background()));
  EXPECT_EQ(repo->usage().size(), 2u);
}

TEST_F(UsageTest, AFailedWriteKeepsItsCountsForTheNextFlush) {
  usage.RecordUp("a", 1, kTen);
  usage.RecordUp("b", 2, kTen);
  usage.RecordUp("c", 3, kTen);
  repo->failUsageFor("b");
  Status st = usage.Flush(Context::Background());
  ASSERT_THAT(st, ErrorIs(FakeRepository::ErrInjected));
  // The failure on "b" is reported but doesn't keep "a" and "c" from being written, whatever order
  // the buckets are visited in.
  EXPECT_EQ(repo->usage().size(), 2u);
  repo->failUsageFor("");
  usage.RecordUp("b", 10, kTen);
  ASSERT_TRUE(usage.Flush(Context::Background()));
  auto rows = repo->usage();
  ASSERT_EQ(rows.size(), 3u);
  // The 2 that failed to be written and the 10 recorded later arrive together as 12, in a single
  // row.
  EXPECT_EQ(rows[2], (FakeRepository::UsageRow{"b", kTen, 12, 0}));
}

TEST_F(UsageTest, PrunesOnlyOldZeroBucketsNobodyHoldsAndOnlyAbove64) {
  // "Old" is measured from the collector's clock: buckets of this hour are kept.
  for (int i = 0; i < 65; ++i) usage.RecordUp("r" + std::to_string(i), 1, kTen);
  ASSERT_TRUE(usage.Flush(Context::Background()));
  // The first flush writes the counts and leaves zeros; the second one meets 65 buckets that are
  // already zero, so only their age can be what keeps them.
  ASSERT_TRUE(usage.Flush(Context::Background()));
  EXPECT_EQ(usage.BucketCount(), 65u) << "recent buckets are never pruned";
  // The clock now reads 15:00 while the buckets belong to 10:00. Passing 64 makes every old zero
  // bucket go, not just the surplus, hence 0 rather than 64 afterwards.
  clock.Advance(5h);
  ASSERT_TRUE(usage.Flush(Context::Background()));
  EXPECT_EQ(usage.BucketCount(), 0u) << "old by the collector's clock";

  const Time old = kTen;
  // These are old from the start, as the clock stays five hours ahead, so here it is the number of
  // buckets alone that prevents pruning.
  for (int i = 0; i < 64; ++i) usage.RecordUp("w" + std::to_string(i), 1, old);
  ASSERT_TRUE(usage.Flush(Context::Background()));
  ASSERT_TRUE(usage.Flush(Context::Background()));
  EXPECT_EQ(usage.BucketCount(), 64u) << "64 buckets are never pruned";

  // The recorder's bucket is the 65th, which takes the total over the limit. It is as old as the
  // rest and its count is flushed to zero as well, so being held is the only thing that saves it.
  UsageCollector::Recorder held(&usage, "held");
  held.Up(1, old);
  ASSERT_TRUE(usage.Flush(Context::Background()));  // 65 buckets
  EXPECT_EQ(usage.BucketCount(), 1u) << "zero and old are pruned; the held one stays";
  held.Up(5, old);  // still counted: its bucket was never dropped
  ASSERT_TRUE(usage.Flush(Context::Background()));
  // The row says 5, not 6: the earlier 1 went out with the previous flush.
  EXPECT_EQ(repo->usage().back(), (FakeRepository::UsageRow{"held", old, 5, 0}));
}

TEST_F(UsageTest, ConcurrentRecordersAndFlushesLoseAndDoubleNothing) {
  constexpr int kThreads = 4, kAdds = 20000;
  // Counts the four recorders and both flushers, so nobody starts before all six threads are ready
  // and recording overlaps with flushing.
  std::latch start(kThreads + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // With t % 2 two threads share each name, so they contend for the same bucket, half of the
      // adds going through a recorder and half through the collector directly.
      UsageCollector::Recorder rec(&usage, "w" + std::to_string(t % 2));
      start.arrive_and_wait();
      for (int i = 0; i < kAdds; ++i) {
        if (i % 2 == 0) {
          rec.Up(1, kTen);
        } else {
          usage.RecordDown("w" + std::to_string(t % 2), 1, kTen);
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  for (int f = 0; f < 2; ++f) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load()) (void)usage.Flush(Context::Background());  // the fake never fails
    });
  }
  // Recorders are joined before the flushers are told to stop, so flushing goes on for as long as
  // anything is recorded. The flush after all joins collects what the last concurrent one missed.
  for (int t = 0; t < kThreads; ++t) threads[t].join();
  stop = true;
  threads[kThreads].join();
  threads[kThreads + 1].join();
  ASSERT_TRUE(usage.Flush(Context::Background()));
  std::int64_t up = 0, down = 0;
  for (const auto& r : repo->usage()) {
    up += r.up;
    down += r.down;
  }
  // 4 threads times 20000 adds, half in each direction: 40000 up and 40000 down. A lost add gives
  // less, an amount written twice gives more.
  EXPECT_EQ(up, kThreads * kAdds / 2);
  EXPECT_EQ(down, kThreads * kAdds / 2);
}

TEST_F(UsageTest, FlusherRunsOnTicksAndOnceMoreWhenItsContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  usage.Start(ctx, 0ns);  // 0 means 60 s
  usage.RecordUp("w", 1, kTen);
  clock.Advance(60s);
  // The flush runs on another thread, so the test polls for at least five seconds in all before
  // giving up, instead of trusting a single sleep.
  for (int i = 0; i < 1000 && repo->usage().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(repo->usage().size(), 1u);
  usage.RecordUp("w", 2, kTen);
  // The clock isn't advanced again, so the second row can't come from a tick; it has to be the
  // final flush made when the context ends.
  cancel();
  for (int i = 0; i < 1000 && repo->usage().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(repo->usage().size(), 2u);
  EXPECT_EQ(repo->usage()[1].up, 2);
}

class RelayTest : public ::testing::Test {
 protected:
  // Uses the fixture's repository unless the test supplies one, but always replaces the clock, so
  // a clock set in the config by a test has no effect.
  Result<std::shared_ptr<Relay>> NewRelay(Config c = {}) {
    if (!c.repository) c.repository = repo;
    c.clock = &clock;
    return Relay::New(std::move(c));
  }
  // Without a connection of its own the pair gets a fake one writing to the shared log, which lets
  // a test see the order of closes across sessions and nodes.
  std::shared_ptr<sessionPair> Pair(std::string sid, std::string user, std::string node,
                                    std::shared_ptr<FakeConn> conn = nullptr) {
    if (!conn) conn = std::make_shared<FakeConn>(io.executor(), &log);
    return std::make_shared<sessionPair>(std::move(sid), std::move(user), std::move(node), "w",
                                         conn);
  }
  std::shared_ptr<nodeConn> Node(std::string id) {
    return std::make_shared<nodeConn>(id, "w", std::make_shared<FakeConn>(io.executor(), &log, id));
  }

  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  ManualClock clock{kTen};
  IoThread io;
  testing::CloseLog log;
};

TEST_F(RelayTest, NewNeedsARepositoryAndFillsDefaults) {
  auto bad = Relay::New({});
  ASSERT_THAT(bad, ErrorIs(ErrMissingRepository));
  Config c;
  // Zero and negative caps both count as unset and give the defaults, rather than meaning "none"
  // or "unlimited".
  c.MaxNodeSessions = -1;
  c.MaxUserSessions = 0;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay(c));
  EXPECT_EQ(r->state()->maxNodeSessions, 16);
  EXPECT_EQ(r->state()->maxUserSessions, 32);
  EXPECT_EQ(r->state()->cfg.UsageInterval, 60s);
}

TEST_F(RelayTest, SessionCapsNodeFirstAndCountsComeBack) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto& s = *r->state();
  std::vector<std::shared_ptr<sessionPair>> pairs;
  // Each session has a different user, so only the node's count rises to 16 and no user comes near
  // the cap of 32.
  for (int i = 0; i < 16; ++i) {
    pairs.push_back(Pair("sid-a" + std::to_string(i), "u" + std::to_string(i), "n_a"));
    ASSERT_TRUE(s.registerSessionIfWithinLimits(pairs.back()));
  }
  // The 17th of the node, although its user has none: the node's cap.
  auto st = s.registerSessionIfWithinLimits(Pair("sid-a16", "u_new", "n_a"));
  ASSERT_THAT(st, ErrorIs(ErrNodeSessionLimit));
  // One user over several nodes: the 33rd fails on the user's cap.
  for (int i = 0; i < 32; ++i) {
    pairs.push_back(Pair("sid-u" + std::to_string(i), "u_many", "n_" + std::to_string(i)));
    ASSERT_TRUE(s.registerSessionIfWithinLimits(pairs.back())) << i;
  }
  auto over = Pair("sid-u32", "u_many", "n_x");
  st = s.registerSessionIfWithinLimits(over);
  ASSERT_THAT(st, ErrorIs(ErrUserSessionLimit));
  // Both caps broken at once: the node's is named.
  st = s.registerSessionIfWithinLimits(Pair("sid-both", "u_many", "n_a"));
  EXPECT_THAT(st, ErrorIs(ErrNodeSessionLimit));

  // A pair that was never registered (or is registered twice over) changes no count.
  s.unregisterSession(over.get());
  // The first call takes u_many from 32 to 31 and the second finds nothing to remove. Registering
  // the refused pair then brings the count back to 32; had the repeat or the never-registered pair
  // been subtracted, it would end lower.
  s.unregisterSession(pairs.back().get());
  s.unregisterSession(pairs.back().get());
  EXPECT_TRUE(s.registerSessionIfWithinLimits(over));
  {
    MutexLock lk(s.mu);
    EXPECT_EQ(s.userSessionCount["u_many"], 32);
  }
  // Drops sid-a0, taking n_a from 16 to 15, so one more session fits on that node.
  s.unregisterSession(pairs.front().get());
  EXPECT_TRUE(s.registerSessionIfWithinLimits(Pair("sid-a17", "u_new", "n_a")));
}

TEST_F(RelayTest, AReplacedNodeConnectionLeavesItsSuccessorRegistered) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto& s = *r->state();
  auto first = Node("n_1");
  auto second = Node("n_1");
  ASSERT_TRUE(s.registerNode(first));
  // Registering an id that is already taken succeeds and hands back the connection it displaced.
  auto replaced = s.registerNode(second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, first);
  // Unregistering compares the connection as well as the id. Otherwise the late cleanup of the
  // replaced connection would take the node offline while its successor is in use.
  s.unregisterNode("n_1", first.get());
  EXPECT_TRUE(r->IsNodeConnected("n_1"));
  EXPECT_TRUE(r->Locator().LocateNode(Context::Background(), "n_1"));
  s.unregisterNode("n_1", second.get());
  EXPECT_FALSE(r->IsNodeConnected("n_1"));
  auto gone = r->Locator().LocateNode(Context::Background(), "n_1");
  ASSERT_THAT(gone, ErrorMessage("relay: node offline"));
}

TEST_F(RelayTest, CloseRunsOnceSessionsBeforeNodesAndRefusesLaterRegistrations) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto& s = *r->state();
  ASSERT_TRUE(s.registerNode(Node("n_1")));
  ASSERT_TRUE(s.registerNode(Node("n_2")));
  ASSERT_TRUE(s.registerSessionIfWithinLimits(Pair("sid-1", "u", "n_1")));
  ASSERT_TRUE(s.registerSessionIfWithinLimits(Pair("sid-2", "u", "n_2")));
  EXPECT_TRUE(r->Close(Context::Background()));
  auto closes = log.entries();
  ASSERT_EQ(closes.size(), 4u);
  // Only the reasons are compared: both sessions must close before either node, but the order
  // within each pair is left open.
  EXPECT_EQ(closes[0].second, "1000 session closing");
  EXPECT_EQ(closes[1].second, "1000 session closing");
  EXPECT_EQ(closes[2].second, "1000 node closing");
  EXPECT_EQ(closes[3].second, "1000 node closing");

  EXPECT_TRUE(r->Close(Context::Background()));
  EXPECT_EQ(log.entries().size(), 4u) << "a second Close does nothing";
  auto late = s.registerNode(Node("n_3"));
  ASSERT_THAT(late, ErrorIs(ErrRelayClosed));
  EXPECT_FALSE(s.registerSessionIfWithinLimits(Pair("sid-3", "u", "n_1")));
  EXPECT_FALSE(s.Spawn(io.executor(), []() -> boost::asio::awaitable<void> { co_return; }));
  // Closing bars new registrations and tasks, but this call still succeeds.
  EXPECT_TRUE(r->UpdateHead(Context::Background(), "w", "head", 3));
}

TEST_F(RelayTest, CloseAbortsASocketWhoseCloseHangs) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto hanging = std::make_shared<FakeConn>(io.executor(), &log, "hang");
  hanging->hangOnClose = true;
  ASSERT_TRUE(r->state()->registerNode(
      std::make_shared<nodeConn>("n_1", "w", std::shared_ptr<WebSocketConn>(hanging))));
  // Close still reports success; the socket that never finishes its close is aborted so that it
  // can't hold up the shutdown.
  EXPECT_TRUE(r->Close(Context::Background()));
  EXPECT_TRUE(hanging->aborted.load());
}

// A task blocked in storage when Close begins: its later registration is refused, and Close
// returns only after it ended.
TEST_F(RelayTest, ATaskInAStorageCallWhenCloseBeginsIsRefusedAndAwaited) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto state = r->state();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Signals that the call has begun, then blocks the thread it runs on until the test lets go. The
  // coroutine stays suspended in Blocking meanwhile.
  repo->onGetNode = [&] {
    entered.set_value();
    released.wait();
  };
  std::promise<Status> registered;
  auto conn = Node("n_1");
  ASSERT_TRUE(state->Spawn(io.executor(), [&, state, conn]() -> boost::asio::awaitable<void> {
    std::function<Result<NodeRecord>()> get = [&] { return repo->GetNode(state->root, "n_1"); };
    auto getting = state->Blocking<NodeRecord>(std::move(get));
    auto node = co_await std::move(getting);
    (void)node;  // the call's end is what matters
    auto reg = state->registerNode(conn);
    if (!reg) co_await conn->close(1000, "disconnect");  // plain arguments only
    registered.set_value(reg ? Ok() : Status(Fail(reg.error())));
  }));
  // Close must not start before the task is inside the storage call, or the test would cover an
  // ordinary refusal instead.
  entered.get_future().wait();

  std::atomic<bool> closeReturned{false};
  std::thread closer([&] {
    (void)r->Close(Context::Background());  // always Ok
    closeReturned = true;
  });
  while (!state->closing()) std::this_thread::yield();
  // Closing has been observed to begin, so this pause gives a Close that doesn't wait for tasks
  // the time to return and be noticed.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closeReturned.load()) << "Close waits for the task";
  // Must come before the join: Close waits for the task and the task waits for this. Once
  // released, the task is refused registration, closes its connection and ends, and then Close can
  // return.
  release.set_value();
  closer.join();
  Status st = registered.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRelayClosed));
  EXPECT_EQ(log.entries().back().second, "1000 disconnect");
  EXPECT_EQ(state->tasks.load(), 0);
}

// A task whose awaited operation resumes it with an exception (a cancelled timer awaited without
// an error code) ends alone: the relay logs it, the thread it ran on goes on, and nothing waits
// for it.
TEST_F(RelayTest, ATaskEndedByAnExceptionEndsAloneAndItsThreadGoesOn) {
  namespace asio = boost::asio;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
  auto state = r->state();
  std::promise<bool> reached;
  ASSERT_TRUE(state->Spawn(io.executor(), [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Posted rather than called directly because cancelling affects only waits already pending; it
    // has to run once the coroutine is suspended below. The timer lives in the suspended
    // coroutine's frame, so the reference stays valid until then.
    asio::post(t.get_executor(), [&t] { t.cancel(); });
    co_await t.async_wait(asio::use_awaitable);  // throws: operation aborted
    reached.set_value(true);
  }));
  std::promise<void> after;
  ASSERT_TRUE(state->Spawn(io.executor(), [&]() -> asio::awaitable<void> {
    after.set_value();
    co_return;
  }));
  after.get_future().wait();
  // Succeeds only if the task that threw was also taken off the count of running tasks.
  EXPECT_TRUE(state->waitForTasks(std::chrono::steady_clock::now() + 30s));
  auto never = reached.get_future();
  // The promise is still alive and unset, so the future reports a timeout, which shows that the
  // line after the wait was never reached.
  EXPECT_EQ(never.wait_for(0s), std::future_status::timeout);
}

// A storage call that throws fails alone: its coroutine resumes with the error, and the
// executor's only thread runs the calls after it, a direct submission's too.
TEST_F(RelayTest, AStorageCallThatThrowsFailsAloneAndItsThreadGoesOn) {
  namespace asio = boost::asio;
  Config c;
  // With a single thread, a later call can only succeed if that very thread survived the
  // exception.
  c.ExecutorThreads = 1;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay(c));
  auto state = r->state();
  std::promise<Result<int>> threw, after;
  ASSERT_TRUE(state->Spawn(io.executor(), [&, state]() -> asio::awaitable<void> {
    std::function<Result<int>()> bad = []() -> Result<int> {
      throw std::runtime_error("storage exploded");
    };
    auto failing = state->Blocking<int>(std::move(bad));
    // The exception reaches the coroutine as a failed Result, not as a throw, so it carries on to
    // the second call.
    threw.set_value(co_await std::move(failing));
    std::function<Result<int>()> good = [] { return Result<int>(7); };
    auto working = state->Blocking<int>(std::move(good));
    after.set_value(co_await std::move(working));
  }));
  auto first = threw.get_future();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the caller never resumed";
  Result<int> failed = first.get();
  EXPECT_THAT(failed, ErrorIs(ErrExecutorCallThrew));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "relay: storage call threw: storage exploded");
  auto second = after.get_future();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_THAT(second.get(), IsOkAndHolds(7));

  // Something other than a std::exception, handed to the executor itself.
  std::promise<Error> told;
  // An int has no what() to quote, yet the error callback is still called with the same error
  // kind.
  ASSERT_TRUE(state->executor.Submit([] { throw 42; }, [&](Error e) { told.set_value(e); }));
  auto err = told.get_future();
  ASSERT_EQ(err.wait_for(60s), std::future_status::ready);
  EXPECT_THAT(err.get(), ErrorIs(ErrExecutorCallThrew));
  std::promise<void> ran;
  ASSERT_TRUE(state->executor.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

TEST_F(RelayTest, ARelayDestroyedWithoutCloseAbortsItsSocketsAndTasks) {
  auto conn = std::make_shared<FakeConn>(io.executor(), &log, "n_1");
  // Watches the state without keeping it alive, so its expiry proves that the last owner has let
  // go.
  std::weak_ptr<Relay::State> weak;
  {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto r, NewRelay());
    weak = r->state();
    ASSERT_TRUE(r->state()->registerNode(std::make_shared<nodeConn>("n_1", "w", conn)));
    // A task reading the socket until it is aborted.
    ASSERT_TRUE(r->state()->Spawn(io.executor(), [conn]() -> boost::asio::awaitable<void> {
      (void)co_await conn->Read();  // fails once aborted
    }));
  }
  // Checked at once, without polling: the abort has to be done by the time the relay's destructor
  // returns.
  EXPECT_TRUE(conn->aborted.load());
  // The state may outlive the relay for a moment, since the reading task ends on the I/O thread
  // only after its read fails; hence the polling here.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired()) << "nothing holds the relay's state any more";
}

}  // namespace
}  // namespace brimoth::relay
