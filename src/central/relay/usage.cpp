// Traffic counts, the fixed-window limiter and the storage executor.
#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "src/central/relay/internal/state.hpp"

namespace brimoth::relay {

namespace {

// Counts traffic in memory by workspace and clock hour and writes it to the repository in batches;
// also limits calls per key and minute, and runs blocking calls on a fixed set of threads.
// Recording adds to atomic counters found under a lock. Flush takes the counts out, writes them
// without that lock and puts back what could not be written; the thread from Start calls it on
// each tick and once more at its end. The executor's threads share a Core with Submit, and Stop
// lets them empty the queue before they end.
Time HourOf(Time at) { return std::chrono::floor<std::chrono::hours>(at); }

struct UsageKey {
  std::string WorkspaceID;
  Time Hour;
  bool operator<(const UsageKey& o) const {
    return WorkspaceID != o.WorkspaceID ? WorkspaceID < o.WorkspaceID : Hour < o.Hour;
  }
};

struct delta {
  UsageKey key;
  std::int64_t up = 0;
  std::int64_t down = 0;
};

constexpr std::size_t kPruneAbove = 64;

}  // namespace

// Atomic, so that whoever holds a bucket can add to it without the map's lock.
struct UsageCollector::Counters {
  std::atomic<std::int64_t> bytesUp{0};
  std::atomic<std::int64_t> bytesDown{0};
};

// `mu` guards the map, `flusher_mu` the start and end of the thread. The repository and the clock
// are not owned and must outlive the collector.
struct UsageCollector::Impl {
  Impl(Repository* r, Clock& c) : repo(r), clock(c) {}
  Repository* repo;
  Clock& clock;
  mutable Mutex mu;
  std::map<UsageKey, std::shared_ptr<Counters>> buckets BRIMOTH_GUARDED_BY(mu);

  Mutex flusher_mu;
  std::thread flusher BRIMOTH_GUARDED_BY(flusher_mu);
  std::unique_ptr<Ticker> ticker BRIMOTH_GUARDED_BY(flusher_mu);
  bool started BRIMOTH_GUARDED_BY(flusher_mu) = false;
};

UsageCollector::UsageCollector(Repository* repo, Clock& clock)
    : impl_(std::make_unique<Impl>(repo, clock)) {}

// The thread works on `this`, so it is joined before the members go. The ticker is stopped first
// because the loop runs for as long as Next answers true.
UsageCollector::~UsageCollector() {
  std::thread t;
  {
    MutexLock lk(impl_->flusher_mu);
    if (impl_->ticker) impl_->ticker->Stop();
    t = std::move(impl_->flusher);
  }
  if (t.joinable()) t.join();
}

// The caller shares ownership, so a bucket stays valid even if the map drops it. Flush reads that
// share count under the same lock.
std::shared_ptr<UsageCollector::Counters> UsageCollector::getOrCreateBucket(
    std::string_view workspace_id, Time at) {
  UsageKey key{std::string(workspace_id), HourOf(at)};
  MutexLock lk(impl_->mu);
  auto& slot = impl_->buckets[std::move(key)];
  if (!slot) slot = std::make_shared<Counters>();
  return slot;
}

void UsageCollector::RecordUp(std::string_view workspace_id, std::int64_t n, Time at) {
  if (workspace_id.empty() || n <= 0) return;
  getOrCreateBucket(workspace_id, at)->bytesUp.fetch_add(n);
}

void UsageCollector::RecordDown(std::string_view workspace_id, std::int64_t n, Time at) {
  if (workspace_id.empty() || n <= 0) return;
  getOrCreateBucket(workspace_id, at)->bytesDown.fetch_add(n);
}

// Keeps the bucket until the hour changes, say from 10:59:59 to 11:00:00, and so spares the map's
// lock on most calls. `bucket_` and `hour_` have no lock of their own: calls on one recorder must
// not overlap.
UsageCollector::Counters* UsageCollector::Recorder::At(Time at) {
  Time hour = HourOf(at);
  if (!bucket_ || hour != hour_) {
    bucket_ = usage_->getOrCreateBucket(workspace_, at);
    hour_ = hour;
  }
  return bucket_.get();
}

void UsageCollector::Recorder::Up(std::int64_t n, Time at) {
  if (workspace_.empty() || n <= 0) return;
  At(at)->bytesUp.fetch_add(n);
}

void UsageCollector::Recorder::Down(std::int64_t n, Time at) {
  if (workspace_.empty() || n <= 0) return;
  At(at)->bytesDown.fetch_add(n);
}

std::size_t UsageCollector::BucketCount() const {
  MutexLock lk(impl_->mu);
  return impl_->buckets.size();
}

Status UsageCollector::Flush(const Context& ctx) {
  std::vector<delta> deltas;
  {
    MutexLock lk(impl_->mu);
    for (auto& [key, c] : impl_->buckets) {
      // Reads and zeroes in one step, so bytes added meanwhile fall into this flush or the next,
      // but are never lost or counted twice.
      std::int64_t up = c->bytesUp.exchange(0);
      std::int64_t down = c->bytesDown.exchange(0);
      if (up > 0 || down > 0) deltas.push_back({key, up, down});
    }
    if (impl_->buckets.size() > kPruneAbove) {
      // At 12:30 the cutoff is 10:30: the bucket of 10:00 may go, that of 11:00 stays.
      Time cutoff = impl_->clock.Now() - std::chrono::hours(2);
      for (auto it = impl_->buckets.begin(); it != impl_->buckets.end();) {
        const auto& c = it->second;
        // A bucket someone else still holds (a connection's recorder) may still be added to.
        bool held = c.use_count() > 1;
        if (it->first.Hour < cutoff && !held && c->bytesUp.load() == 0 &&
            c->bytesDown.load() == 0) {
          it = impl_->buckets.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::optional<Error> first;
  // Written without the lock, so recording goes on while storage is slow. One failure does not
  // stop the rest.
  for (const auto& d : deltas) {
    Status st = impl_->repo->RecordUsage(ctx, d.key.WorkspaceID, d.key.Hour, d.up, d.down);
    if (!st) {
      // Added, not set: if 5 bytes failed and 3 came in meanwhile, the bucket holds 8. The lookup
      // makes the bucket anew if it was pruned above.
      auto c = getOrCreateBucket(d.key.WorkspaceID, d.key.Hour);
      c->bytesUp.fetch_add(d.up);
      c->bytesDown.fetch_add(d.down);
      if (!first) first = st.error();
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

void UsageCollector::Start(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(60);
  MutexLock lk(impl_->flusher_mu);
  // Only the first call starts a thread; later ones change nothing, not even the interval.
  if (impl_->started) return;
  impl_->started = true;
  impl_->ticker = impl_->clock.NewTicker(interval);
  impl_->flusher = std::thread([this, ctx, ticker = impl_->ticker.get()] {
    while (ticker->Next(ctx)) {
      (void)Flush(ctx);  // failures keep their counts for the next flush
    }
    // `ctx` may be what ended the loop, so the last flush runs without its cancellation, bounded
    // by five seconds instead.
    auto [last, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(5));
    (void)Flush(last);  // as above; nothing is left to retry it but Close's flush
    cancel();
    ticker->Stop();
  });
}

// ----- simpleRateLimiter --------------------------------------------------------------------

bool simpleRateLimiter::allow(std::string_view key, Time now) {
  // The number of the clock minute: 10:00:30 and 10:00:59 share a window, 10:01:00 opens a new one
  // with full capacity. Unused calls are not carried over.
  std::int64_t w = UnixSeconds(now) / 60;
  MutexLock lk(mu_);
  std::string k(key);
  auto last = lastSec_.find(k);
  std::int64_t current = last == lastSec_.end() ? 0 : last->second;
  if (w != current) {
    tokens_[k] = capacity_;
    lastSec_[k] = w;
    oldest_ = std::min(oldest_, w);
    // `oldest_` is never above the oldest window kept, so the scan is skipped while nothing can be
    // stale. In window 100 it drops keys last seen in 98 or before and then sets `oldest_` afresh.
    if (lastSec_.size() > 256 && oldest_ < w - 1) {
      oldest_ = w;
      for (auto it = lastSec_.begin(); it != lastSec_.end();) {
        if (it->second < w - 1) {
          tokens_.erase(it->first);
          it = lastSec_.erase(it);
        } else {
          oldest_ = std::min(oldest_, it->second);
          ++it;
        }
      }
    }
  }
  auto& t = tokens_[k];
  if (t < 1) return false;
  --t;
  return true;
}

std::size_t simpleRateLimiter::keys() {
  MutexLock lk(mu_);
  return lastSec_.size();
}

// ----- blockingExecutor ---------------------------------------------------------------------

blockingExecutor::blockingExecutor(std::size_t threads, std::size_t queue)
    : core_(std::make_shared<Core>()) {
  core_->limit = std::max<std::size_t>(1, queue);
  MutexLock lk(threads_mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    threads_.emplace_back([core = core_] { Loop(core); });
  }
}

blockingExecutor::~blockingExecutor() { Stop(); }

Status blockingExecutor::Submit(std::function<void()> fn, ThrewFn threw) {
  {
    MutexLock lk(core_->mu);
    if (core_->stopped) return Fail(ErrRelayClosed);
    // A full queue refuses at once instead of making the caller wait.
    if (core_->queue.size() >= core_->limit) return Fail(ErrExecutorBusy);
    core_->queue.push_back({std::move(fn), std::move(threw)});
  }
  core_->cv.NotifyOne();
  return Ok();
}

namespace {

// The error a call's exception becomes.
Error ThrownError(std::exception_ptr thrown) {
  // Rethrowing is the way to reach the exception's type and text. The cause is kept, so callers
  // can still match ErrExecutorCallThrew.
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return Error::WithCauses(ErrExecutorCallThrew.Message() + ": " + e.what(),
                             {ErrExecutorCallThrew});
  } catch (...) {
    return ErrExecutorCallThrew;
  }
}

}  // namespace

void blockingExecutor::Loop(const std::shared_ptr<Core>& core) {
  for (;;) {
    Task task;
    {
      MutexLock lk(core->mu);
      while (!core->stopped && core->queue.empty()) core->cv.Wait(core->mu);
      // Being stopped is not enough to end: tasks accepted before Stop still run.
      if (core->queue.empty()) return;
      task = std::move(core->queue.front());
      core->queue.pop_front();
    }
    // An exception here would end the process, and the call's caller would never resume: the
    // call fails alone and the thread takes the next one.
    try {
      task.fn();
    } catch (...) {
      if (task.threw) {
        try {
          task.threw(ThrownError(std::current_exception()));
        } catch (...) {  // nothing more can be told
        }
      }
    }
  }
}

void blockingExecutor::Stop() {
  {
    MutexLock lk(core_->mu);
    core_->stopped = true;
  }
  core_->cv.NotifyAll();
  std::vector<std::thread> threads;
  {
    MutexLock lk(threads_mu_);
    // Taken out under the lock and joined without it, so a task that calls Stop meanwhile is not
    // blocked. A second Stop finds no threads left to join.
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // this very call runs on it; it ends by itself, holding only the core
    } else {
      t.join();
    }
  }
}

}  // namespace brimoth::relay
