/*
 * Tests for cancellation, deadlines and callbacks on contexts, and for a clock moved by hand with
 * its tickers. The context tests build small parent and child trees and check which way a cancel
 * or a deadline travels. The clock tests advance time themselves and use real-time contexts only
 * to bound how long a ticker read may block.
 */
#include "src/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [other, cancel_other] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_THAT(other.Err(), ErrorIs(ErrCanceled));
  cancel_other();  // a second cancel changes nothing
  EXPECT_THAT(other.Err(), ErrorIs(ErrCanceled));
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  // "Not yet" is only asserted for a deadline far beyond any scheduling delay.
  auto [far, cancel_far] = WithTimeout(Context::Background(), 1h);
  std::atomic<bool> far_fired{false};
  auto far_reg = far.OnDone([&] { far_fired = true; });
  EXPECT_FALSE(far_fired);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Atomic because the callback writes it from whichever thread ends the context, while this one
  // reads it.
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  // Polls the flag, not the context, for at most 2000 * 5 ms = 10 s, so the callback has to fire
  // without a call to Done() or Err() setting it off.
  for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded));
  EXPECT_FALSE(far_fired);
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [done_parent, c3] = WithCancel(Context::Background());
  // The parent is done before the child exists, so the child must start out done; no later signal
  // would reach it.
  c3();
  auto [late_child, c4] = WithCancel(done_parent);
  EXPECT_TRUE(late_child.Done());
}

TEST(Context, WithoutCancelIgnoresParent) {
  // The parent has both a deadline and a cancel, and the detached context must take over neither.
  auto [parent, cancel] = WithTimeout(Context::Background(), 1ms);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(Context, WaitForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  auto [idle, cancel2] = WithCancel(Context::Background());
  EXPECT_FALSE(idle.WaitFor(1ms));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A plain bool is enough: a callback would run on the cancelling thread, which is this one. The
  // inner block ends the registration before the cancel.
  bool fired = false;
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(ManualClock, TickersFireAsTimePasses) {
  ManualClock clock(FromUnixSeconds(1000));
  auto ticker = clock.NewTicker(10s);
  // From 1000, ticks fall due at 1010 and 1020. The read below gets 1020, so the later tick is the
  // one kept.
  clock.Advance(25s);  // two periods pass; a slow reader sees only one tick waiting
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto t = ticker->Next(ctx);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(UnixSeconds(*t), 1020);
  EXPECT_FALSE(ticker->Next(ctx).has_value());  // nothing pending: waits out the context
  clock.Advance(5s);
  // The first context was used up by the empty read above, so this read needs a new one.
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 200ms);
  auto t2 = ticker->Next(ctx2);
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(UnixSeconds(*t2), 1030);
  ticker->Stop();
  // The background context is never done, so only the stopped ticker can end this call.
  EXPECT_FALSE(ticker->Next(Context::Background()).has_value());
}

// Advance reads and moves the time under one lock: threads advancing at once lose no move.
TEST(ManualClock, ConcurrentAdvancesAllCount) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 2000;
  ManualClock clock(FromUnixSeconds(0));
  // Holds the threads until all four are running, so that their advances overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kSteps; ++n) clock.Advance(1s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(UnixSeconds(clock.Now()), kThreads * kSteps);
}

}  // namespace
}  // namespace brimoth
