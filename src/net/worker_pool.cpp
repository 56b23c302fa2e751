#include "src/net/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
    std::condition_variable cv;
    bool woken = false;
  };

  std::mutex mu;
  std::deque<Task> queue;
  std::vector<Sleeper*> sleeping;  // a stack: the last to park is the first woken
  bool stopping = false;
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
  std::atomic<int> spinning{0};
  std::vector<std::thread> threads;

  // With `mu` held: wakes one sleeper when work waits and no spinner will take it.
  Sleeper* ToWakeLocked() {
    if (queue.empty() || spinning.load() > 0 || sleeping.empty()) return nullptr;
    Sleeper* s = sleeping.back();
    sleeping.pop_back();
    s->woken = true;
    return s;
  }

  bool PopLocked(Task& t) {
    if (queue.empty()) return false;
    t = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return true;
  }

  // The next task, or false once stopping with nothing left.
  bool Take(Sleeper& me, Task& t) {
    {
      std::unique_lock lk(mu);
      if (PopLocked(t)) return HandOn(lk);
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
    std::unique_lock lk(mu);
    for (;;) {
      if (PopLocked(t)) return HandOn(lk);
      if (stopping) return false;
      sleeping.push_back(&me);
      me.cv.wait(lk, [&] { return me.woken; });
      me.woken = false;
    }
  }

  // After taking a task: more waiting work and nobody to take it wakes another worker, so a
  // burst never waits behind one long handler.
  bool HandOn(std::unique_lock<std::mutex>& lk) {
    Sleeper* s = ToWakeLocked();
    lk.unlock();
    if (s) s->cv.notify_one();
    return true;
  }

  // With `mu` held: no new waits; every sleeper wakes to drain the queue and end.
  void StopLocked() {
    stopping = true;
    for (Sleeper* sl : sleeping) {
      sl->woken = true;
      sl->cv.notify_one();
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
    std::lock_guard lk(s.mu);
    s.queue.push_back(std::move(task));
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    wake = s.ToWakeLocked();
  }
  if (wake) wake->cv.notify_one();
}

void WorkerPool::Join() {
  if (std::exchange(done_, true)) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(state_->mu);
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
  std::lock_guard lk(state_->mu);
  state_->StopLocked();
  for (auto& t : state_->threads) t.detach();
  state_->threads.clear();
}

}  // namespace brimoth::net::detail
