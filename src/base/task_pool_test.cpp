#include "src/base/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace brimoth {
namespace {

// Every item runs exactly once, whatever the sizes of the pool and of the call.
TEST(TaskPool, RunsEveryItemOnce) {
  for (std::size_t threads : {0, 1, 2, 5}) {
    TaskPool pool(threads);
    EXPECT_EQ(pool.Threads(), threads < 2 ? 1u : threads);
    for (std::size_t n : {0, 1, 2, 7, 1000}) {
      std::vector<std::atomic<int>> runs(n);
      pool.Run(n, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of " << n << ", " << threads;
      }
    }
  }
}

// A pool of one thread runs everything on the caller.
TEST(TaskPool, OneThreadIsTheCaller) {
  TaskPool pool(1);
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  pool.Run(50, [&](std::size_t) { elsewhere |= std::this_thread::get_id() != caller; });
  EXPECT_FALSE(elsewhere);
}

// Several callers at once, each with items that wait for one another's start: every call
// finishes with all of its items, none of another's.
TEST(TaskPool, ConcurrentCallersEachGetTheirOwnItems) {
  TaskPool pool(3);
  constexpr int kCallers = 6;
  constexpr std::size_t kItems = 400;
  std::barrier start(kCallers);
  std::vector<std::vector<int>> seen(kCallers, std::vector<int>(kItems, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(kItems);
        pool.Run(kItems, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < kItems; ++i) seen[c][i] += runs[i].load();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[c][i], 20) << c << " " << i;
  }
}

}  // namespace
}  // namespace brimoth
