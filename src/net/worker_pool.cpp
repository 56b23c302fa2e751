#include "src/net/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/thread_annotations.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace brimoth::net::detail {

namespace {

constexpr int kMaxSpinners = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct WorkerPool::State {
  struct Sleeper {
    CondVar cv;
    bool woken = false;  // under the pool's mu
  };

  Mutex mu;
  std::deque<Task> queue BRIMOTH_GUARDED_BY(mu);
  // A stack: the last to park is the first woken.
  std::vector<Sleeper*> sleeping BRIMOTH_GUARDED_BY(mu);
  bool stopping BRIMOTH_GUARDED_BY(mu) = false;
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
  std::atomic<int> spinning{0};
  std::vector<std::thread> threads BRIMOTH_GUARDED_BY(mu);

  // Wakes one sleeper when work waits and no spinner will take it.
  Sleeper* ToWakeLocked() BRIMOTH_REQUIRES(mu) {
    if (queue.empty() || spinning.load() > 0 || sleeping.empty()) return nullptr;
    Sleeper* s = sleeping.back();
    sleeping.pop_back();
    s->woken = true;
    return s;
  }

  bool PopLocked(Task& t) BRIMOTH_REQUIRES(mu) {
    if (queue.empty()) return false;
    t = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return true;
  }

  // The next task, or false once stopping with nothing left.
  bool Take(Sleeper& me, Task& t) BRIMOTH_EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (PopLocked(t)) {
        // After taking a task: more waiting work and nobody to take it wakes another worker,
        // so a burst never waits behind one long handler; unlocked first, so the woken one
        // does not block on mu.
        Sleeper* next = ToWakeLocked();
        lk.Unlock();
        Wake(next);
        return true;
      }
      if (stopping) return false;
    }
    // Spinning ends before the final check under the lock below, so a Post that saw this
    // worker spinning (and woke nobody) has already queued what that check finds.
    if (spinning.fetch_add(1) < kMaxSpinners) {
      auto until = std::chrono::steady_clock::now() + kSpinFor;
      for (int i = 1;; ++i) {
        if (queued.load(std::memory_order_relaxed) > 0) break;
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    spinning.fetch_sub(1);
    MutexLock lk(mu);
    for (;;) {
      if (PopLocked(t)) {
        Sleeper* next = ToWakeLocked();  // as above
        lk.Unlock();
        Wake(next);
        return true;
      }
      if (stopping) return false;
      sleeping.push_back(&me);
      while (!me.woken) me.cv.Wait(mu);
      me.woken = false;
    }
  }

  static void Wake(Sleeper* s) {
    if (s) s->cv.NotifyOne();
  }

  // No new waits; every sleeper wakes to drain the queue and end.
  void StopLocked() BRIMOTH_REQUIRES(mu) {
    stopping = true;
    for (Sleeper* sl : sleeping) {
      sl->woken = true;
      sl->cv.NotifyOne();
    }
    sleeping.clear();
  }

  static void Run(std::shared_ptr<State> self) {
    Sleeper me;
    Task t;
    while (self->Take(me, t)) {
      try {
        t();
      } catch (...) {
      }
      t = nullptr;
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  MutexLock lk(state_->mu);
  state_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    state_->threads.emplace_back([s = state_] { State::Run(s); });
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
  State& s = *state_;
  State::Sleeper* wake;
  {
    MutexLock lk(s.mu);
    s.queue.push_back(std::move(task));
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    wake = s.ToWakeLocked();
  }
  if (wake) wake->cv.NotifyOne();
}

void WorkerPool::Join() {
  if (std::exchange(done_, true)) return;
  std::vector<std::thread> threads;
  {
    MutexLock lk(state_->mu);
    state_->StopLocked();
    threads = std::move(state_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the pool destroyed from one of its own tasks
    } else {
      t.join();
    }
  }
}

void WorkerPool::Detach() {
  if (std::exchange(done_, true)) return;
  MutexLock lk(state_->mu);
  state_->StopLocked();
  for (auto& t : state_->threads) t.detach();
  state_->threads.clear();
}

}  // namespace brimoth::net::detail
