#include "src/net/internal/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <system_error>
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
  using ThreadList = std::list<std::thread>;

  explicit State(WorkerPoolOptions o) : options(o) {
    options.core_threads = std::max<std::size_t>(1, options.core_threads);
    options.max_threads = std::max(options.max_threads, options.core_threads);
  }

  WorkerPoolOptions options;
  Mutex mu;
  std::deque<Task> queue BRIMOTH_GUARDED_BY(mu);
  // A stack: the last to park is the first woken.
  std::vector<Sleeper*> sleeping BRIMOTH_GUARDED_BY(mu);
  bool stopping BRIMOTH_GUARDED_BY(mu) = false;
  std::size_t live BRIMOTH_GUARDED_BY(mu) = 0;  // threads started and not retired
  std::size_t busy BRIMOTH_GUARDED_BY(mu) = 0;  // threads running a task
  std::atomic<std::size_t> queued{0};           // queue.size(), readable without the lock
  std::atomic<int> spinning{0};
  std::atomic<std::size_t> busy_now{0};  // `busy`, readable without the lock
  ThreadList threads BRIMOTH_GUARDED_BY(mu);
  // Threads that ended on their own, still to be joined.
  std::vector<std::thread> retired BRIMOTH_GUARDED_BY(mu);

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
    busy_now.store(++busy, std::memory_order_relaxed);
    return true;
  }

  // One more thread, unless the system refuses it (the queued work then waits for a thread to
  // come free).
  void StartLocked(const std::shared_ptr<State>& self) BRIMOTH_REQUIRES(mu) {
    auto it = threads.emplace(threads.end());
    try {
      *it = std::thread([self, it] { Run(self, it); });
      ++live;
    } catch (const std::system_error&) {
      threads.erase(it);
    }
  }

  // The next task, or false once stopping with nothing left or once retired. `ran`: the
  // caller has just finished a task. `self`: the caller's own place in `threads`.
  bool Take(Sleeper& me, Task& t, bool ran, ThreadList::iterator self) BRIMOTH_EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (ran) busy_now.store(--busy, std::memory_order_relaxed);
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
    int spinner = spinning.fetch_add(1);
    if (spinner < kMaxSpinners &&
        busy_now.load(std::memory_order_relaxed) + static_cast<std::size_t>(spinner) <
            options.spin_cores) {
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
      if (live <= options.core_threads) {
        while (!me.woken) me.cv.Wait(mu);
      } else {
        const auto deadline = std::chrono::steady_clock::now() + options.idle_timeout;
        while (!me.woken && std::chrono::steady_clock::now() < deadline) {
          me.cv.WaitUntil(mu, deadline);
        }
        if (!me.woken) {
          // Idle for the whole timeout while beyond the core: this thread ends. Stopping
          // would have woken it, so its place in `threads` is still there.
          std::erase(sleeping, &me);
          if (live > options.core_threads) {
            --live;
            retired.push_back(std::move(*self));
            threads.erase(self);
            return false;
          }
          continue;
        }
      }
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

  static void Run(std::shared_ptr<State> self, ThreadList::iterator place) {
    Sleeper me;
    Task t;
    bool ran = false;
    while (self->Take(me, t, ran, place)) {
      try {
        t();
      } catch (...) {
      }
      t = nullptr;
      ran = true;
    }
  }
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the pool destroyed from one of its own tasks
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : state_(std::make_shared<State>(options)) {
  MutexLock lk(state_->mu);
  for (std::size_t i = 0; i < state_->options.core_threads; ++i) state_->StartLocked(state_);
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
  State& s = *state_;
  State::Sleeper* wake;
  std::vector<std::thread> reap;
  {
    MutexLock lk(s.mu);
    s.queue.push_back(std::move(task));
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    wake = s.ToWakeLocked();
    // Every thread not running a task takes one queued task; work beyond that gets a new
    // thread, so a handler blocked on storage or the network holds up nobody else.
    if (!s.stopping && s.queue.size() > s.live - s.busy && s.live < s.options.max_threads) {
      reap.swap(s.retired);
      s.StartLocked(state_);
    }
  }
  if (wake) wake->cv.NotifyOne();
  JoinAll(reap);
}

void WorkerPool::Join() {
  if (std::exchange(done_, true)) return;
  std::vector<std::thread> threads;
  {
    MutexLock lk(state_->mu);
    state_->StopLocked();
    threads = std::move(state_->retired);
    for (auto& t : state_->threads) threads.push_back(std::move(t));
    state_->threads.clear();
  }
  JoinAll(threads);
}

void WorkerPool::Detach() {
  if (std::exchange(done_, true)) return;
  MutexLock lk(state_->mu);
  state_->StopLocked();
  for (auto& t : state_->threads) t.detach();
  for (auto& t : state_->retired) t.detach();
  state_->threads.clear();
  state_->retired.clear();
}

std::size_t WorkerPool::Threads() const {
  MutexLock lk(state_->mu);
  return state_->live;
}

}  // namespace brimoth::net::detail
