// The blocking worker pool that runs HTTP handlers (internal to src/net).
//
// Handlers may block for a long time (on the database, on another server), so a fixed number
// of threads would let a few slow ones starve every other request. The pool keeps a core of
// threads and grows past it whenever work is queued and no thread is free to take it, up to a
// high bound; threads beyond the core that stay idle retire after a while.
//
// Most requests are short, and waking a sleeping thread for each one costs more than the
// request itself. So a worker that runs out of work first spins for a few tens of
// microseconds (at most two at a time, and only while cores are idle) before it sleeps, Post wakes
// a sleeping worker only when no worker is spinning, and the most recently parked worker is woken
// first, so a steady stream of requests is served by a few warm threads without system calls while
// the rest stay asleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace brimoth::net::detail {

struct WorkerPoolOptions {
  // Started at once and kept.
  std::size_t core_threads = 32;
  // The most threads at any time; raised to core_threads when lower.
  std::size_t max_threads = 1024;
  // How long a thread beyond the core may sleep without work before it ends.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Cores a worker may spin on while it waits for work, beyond those busy workers use: a
  // spinner on a core that another thread (an I/O thread) needs slows that thread down more
  // than a sleeping worker's wake-up costs. 0: none, workers sleep at once.
  std::size_t spin_cores = 2;
};

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(WorkerPoolOptions options);
  // Join() unless Detach() was called.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, starting a thread for it when none is free and the bound allows; exceptions
  // it throws are swallowed (callers catch their own). May throw std::bad_alloc.
  void Post(Task task);

  // Runs what is queued, then ends the threads and waits for them.
  void Join();
  // Lets the threads finish what is queued and running and end on their own, without waiting;
  // they keep the pool's state alive until then.
  void Detach();

  // Threads now running (started and not ended), for tests.
  std::size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool done_ = false;
};

}  // namespace brimoth::net::detail
