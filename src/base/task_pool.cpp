#include "src/base/task_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace brimoth {

struct TaskPool::Job {
  Job(const std::function<void(std::size_t)>& t, std::size_t count) : task(t), n(count) {}

  const std::function<void(std::size_t)>& task;
  const std::size_t n;
  std::atomic<std::size_t> next{0};  // the next item not yet claimed

  // Pool threads inside Work; the caller waits for none to be left before the job goes.
  Mutex mu;
  CondVar idle;
  std::size_t helpers BRIMOTH_GUARDED_BY(mu) = 0;

  bool Exhausted() const { return next.load(std::memory_order_relaxed) >= n; }
  void Work() {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      task(i);
    }
  }
};

TaskPool::TaskPool(std::size_t threads) : helpers_(threads > 1 ? threads - 1 : 0) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

std::size_t TaskPool::CoreCount() {
  // The cores this process may run on (taskset narrows them), not all the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&set)));
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void TaskPool::StartLocked() {
  if (!threads_.empty() || helpers_ == 0) return;
  threads_.reserve(helpers_);
  for (std::size_t i = 0; i < helpers_; ++i) threads_.emplace_back([this] { Loop(); });
}

void TaskPool::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && jobs_.empty()) work_.Wait(mu_);
    if (stopping_) return;
    Job* job = jobs_.front();
    if (job->Exhausted()) {
      jobs_.pop_front();  // its caller finishes the items in hand and does not wait for us
      continue;
    }
    {
      MutexLock job_lock(job->mu);
      ++job->helpers;
    }
    lock.Unlock();
    job->Work();
    {
      MutexLock job_lock(job->mu);
      if (--job->helpers == 0) job->idle.NotifyAll();
    }
    // The job may be gone from here on.
    lock.Lock();
  }
}

void TaskPool::Run(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (helpers_ == 0 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  Job job(task, n);
  {
    MutexLock lock(mu_);
    StartLocked();
    jobs_.push_back(&job);
  }
  if (n - 1 >= helpers_) {
    work_.NotifyAll();
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) work_.NotifyOne();
  }
  job.Work();
  {
    // No thread joins the job once it is off the queue; then wait for those inside it.
    MutexLock lock(mu_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
  }
  MutexLock job_lock(job.mu);
  while (job.helpers > 0) job.idle.Wait(job.mu);
}

}  // namespace brimoth
