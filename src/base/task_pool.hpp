// A small pool of threads for fork-join work: Run(n, task) calls task(i) once for every i below
// n, spread over the pool's threads and the calling one, and returns when every call has
// returned.
//
// Several threads may Run at once. The pool's threads help the calls in the order they began;
// the calling thread always works through its own items, so a Run completes even while every
// pool thread is busy with someone else's (nothing waits on a queue to start). Tasks must not
// throw. The threads start with the first Run that can use them, so a pool never used costs
// nothing; the destructor joins them, and no Run may be in progress then.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "src/base/thread_annotations.hpp"

namespace brimoth {

class TaskPool {
 public:
  // `threads` counts the calling thread: 0 or 1 runs every task on the caller.
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The cores this process may run on (at least one): a pool of that many threads.
  static std::size_t CoreCount();

  // The threads a Run may use, the caller's included.
  std::size_t Threads() const { return helpers_ + 1; }

  void Run(std::size_t n, const std::function<void(std::size_t)>& task) BRIMOTH_EXCLUDES(mu_);

 private:
  struct Job;
  void StartLocked() BRIMOTH_REQUIRES(mu_);
  void Loop() BRIMOTH_EXCLUDES(mu_);

  const std::size_t helpers_;
  Mutex mu_;
  CondVar work_;
  std::deque<Job*> jobs_ BRIMOTH_GUARDED_BY(mu_);  // calls the threads may still help, oldest first
  bool stopping_ BRIMOTH_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ BRIMOTH_GUARDED_BY(mu_);
};

}  // namespace brimoth
