// The blocking worker pool that runs HTTP handlers (internal to src/net).
//
// Handlers may block for a long time (on the database), so the pool keeps many threads; but
// most requests are short, and waking a sleeping thread for each one costs more than the
// request itself. So a worker that runs out of work first spins for a few tens of
// microseconds (at most two at a time) before it sleeps, Post wakes a sleeping worker only when
// no worker is spinning, and the most recently parked worker is woken first, so a steady stream
// of requests is served by a few warm threads without system calls while the rest stay asleep.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace brimoth::net::detail {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(std::size_t threads);
  // Join() unless Detach() was called.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; exceptions it throws are swallowed (callers catch their own). May throw
  // std::bad_alloc.
  void Post(Task task);

  // Runs what is queued, then ends the threads and waits for them.
  void Join();
  // Lets the threads finish what is queued and running and end on their own, without waiting;
  // they keep the pool's state alive until then.
  void Detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool done_ = false;
};

}  // namespace brimoth::net::detail
