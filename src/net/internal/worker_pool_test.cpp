#include "src/net/internal/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace brimoth::net::detail {
namespace {

using namespace std::chrono_literals;

// Waits (for at most a minute) until `done` holds; no test depends on how soon.
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Tasks that block all at once: the pool grows past its core until each has a thread, since
// every one of them waits for all the others.
TEST(WorkerPool, GrowsUnderBlockingLoadAndRetiresIdleThreads) {
  WorkerPool pool({.core_threads = 2, .max_threads = 64, .idle_timeout = 50ms});
  EXPECT_EQ(pool.Threads(), 2u);
  constexpr int kBlocked = 40;
  std::latch all_in(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    pool.Post([&] {
      all_in.count_down();
      released.wait();
      ++finished;
    });
  }
  all_in.wait();
  EXPECT_GE(pool.Threads(), static_cast<std::size_t>(kBlocked));
  // A short task still runs while every earlier one blocks.
  std::promise<void> quick;
  pool.Post([&] { quick.set_value(); });
  quick.get_future().wait();

  release.set_value();
  EXPECT_TRUE(Eventually([&] { return finished.load() == kBlocked; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2u; })) << pool.Threads();
  // The core keeps serving after the others retired.
  std::promise<void> after;
  pool.Post([&] { after.set_value(); });
  after.get_future().wait();
}

TEST(WorkerPool, NeverExceedsItsBoundAndQueuesTheRest) {
  WorkerPool pool({.core_threads = 1, .max_threads = 3, .idle_timeout = 1h});
  std::latch three_in(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      ++started;
      three_in.count_down();
      released.wait();
    });
  }
  three_in.wait();
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(started.load(), 3);  // the other two wait for a thread; none comes free yet
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return started.load() == 5; }));
  pool.Join();
  EXPECT_EQ(pool.Threads(), 3u);  // nothing retires within the hour
}

TEST(WorkerPool, JoinRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.core_threads = 1, .max_threads = 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.Post([&, released] { released.wait(); });
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace brimoth::net::detail
