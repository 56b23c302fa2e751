/*
 * Runs the annotated lock types under real threads. Box pairs a Mutex with a CondVar to hand a
 * value from a producer to a consumer, and the other tests cover a MutexLock given back and
 * retaken inside its scope and a SharedMutex held by two readers at once. Latches line the threads
 * up so that the interesting overlap can occur.
 */
#include "src/base/thread_annotations.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace brimoth {
namespace {

class Box {
 public:
  void Put(int v) BRIMOTH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = v;
    ready_ = true;
    cv_.NotifyAll();
  }
  int Take() BRIMOTH_EXCLUDES(mu_) {
    // ready_ stays set after a take, so later calls return at once with the same value.
    MutexLock lock(mu_);
    while (!ready_) cv_.Wait(mu_);
    return value_;
  }
  bool TakeFor(std::chrono::milliseconds timeout) BRIMOTH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ready_ || cv_.WaitFor(mu_, timeout);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int value_ BRIMOTH_GUARDED_BY(mu_) = 0;
  bool ready_ BRIMOTH_GUARDED_BY(mu_) = false;
};

TEST(ThreadAnnotations, CondVarHandsOverUnderTheMutex) {
  Box box;
  EXPECT_FALSE(box.TakeFor(std::chrono::milliseconds(1)));
  // Both threads leave the latch together, so Put and Take may run in either order. If Put wins,
  // Take finds ready_ set and never waits; otherwise it waits until notified.
  std::latch start(2);
  std::thread producer([&] {
    start.arrive_and_wait();
    box.Put(7);
  });
  start.arrive_and_wait();
  EXPECT_EQ(box.Take(), 7);
  producer.join();
  EXPECT_TRUE(box.TakeFor(std::chrono::milliseconds(1)));
}

// The calling thread must not hold `mu` itself: try_lock on a std::mutex its own thread owns is
// undefined behaviour.
bool Free(Mutex& mu) BRIMOTH_EXCLUDES(mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

TEST(ThreadAnnotations, LocksReleaseAndRetake) {
  Mutex mu;
  int n = 0;
  {
    MutexLock lock(mu);
    ++n;
    lock.Unlock();
    EXPECT_TRUE(Free(mu));
    // Sets held_ again, so the destructor unlocks; without the retake it would skip that.
    lock.Lock();
    ++n;
  }
  EXPECT_TRUE(Free(mu));
  MutexLock lock(mu);
  EXPECT_EQ(n, 2);
}

TEST(ThreadAnnotations, SharedMutexTakesReadersAndWriters) {
  SharedMutex mu;
  int n = 0;
  {
    // The writer's scope must close before the readers start, or the shared lock taken below would
    // wait forever.
    WriterLock w(mu);
    n = 1;
  }
  // Each reader waits here with its lock held, so if readers shut each other out the test would
  // hang rather than fail an expectation.
  std::latch both(2);
  auto reader = [&] {
    ReaderLock r(mu);
    both.arrive_and_wait();  // two readers inside at once
    EXPECT_EQ(n, 1);
  };
  std::thread other(reader);
  reader();
  other.join();
}

}  // namespace
}  // namespace brimoth
