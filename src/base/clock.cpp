/*
 * Provides the process's real clock and a hand-driven one for tests, each with its own ticker. The
 * real ticker keeps its schedule on the steady clock and waits in short slices. The manual clock
 * shares a small state record with each of its tickers: moving the time collects the live records
 * under the clock's lock, then marks ticks on them after letting it go, and the reader blocked in
 * Next picks the tick up.
 */
#include "src/base/clock.hpp"

#include <algorithm>
#include <thread>

#include "src/base/thread_annotations.hpp"

namespace brimoth {

namespace {

class SystemTicker : public Ticker {
 public:
  explicit SystemTicker(Duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  // A due tick is returned before the context is looked at, so a context that is already done can
  // still yield one last tick.
  std::optional<Time> Next(const Context& ctx) override {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (stopped_) return std::nullopt;
      }
      auto now = std::chrono::steady_clock::now();
      // With a 10 ms period and a tick due at 10, a reader arriving at 35 gets one tick and next_
      // moves to 40, so ticks stay on the original grid. The period must be above zero for the
      // loop to end.
      if (now >= next_) {
        // Missed periods are dropped, not delivered in a burst.
        while (next_ <= now) next_ += period_;
        // The schedule follows the steady clock, so setting the system time does not shift it; the
        // caller still gets wall-clock time.
        return std::chrono::system_clock::now();
      }
      auto wait = next_ - now;
      {
        MutexLock lock(mu_);
        // Checked again because the lock was let go since the first check: a Stop in between has
        // already sent its notification.
        if (!stopped_) {
          // The end of the context does not signal this condition variable, so the wait is cut to
          // 50 ms at most and the context polled after it.
          cv_.WaitFor(mu_, std::min<std::chrono::steady_clock::duration>(
                               wait, std::chrono::milliseconds(50)));
        }
        if (stopped_) return std::nullopt;
      }
      if (ctx.Done()) return std::nullopt;
    }
  }

  void Stop() override {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  Duration period_;
  // Read and moved only by the one thread that calls Next.
  std::chrono::steady_clock::time_point next_;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ BRIMOTH_GUARDED_BY(mu_) = false;
};

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<SystemTicker>(period);
  }
};

}  // namespace

Clock& SystemClock() {
  // Deliberately not destroyed, so it stays usable while other statics are torn down at exit.
  static RealClock* clock = new RealClock();
  return *clock;
}

namespace {

// The ticker owns this record and the clock holds it weakly, so a dropped ticker disappears from
// the clock by itself. Fire holds it strongly for as long as it works on it.
struct ManualTickerState {
  ManualTickerState(Duration p, Time first) : period(p), next(first) {}

  Mutex mu;
  CondVar cv;
  const Duration period;
  Time next BRIMOTH_GUARDED_BY(mu);
  // A single slot: a later tick overwrites one not yet read.
  std::optional<Time> pending BRIMOTH_GUARDED_BY(mu);
  bool stopped BRIMOTH_GUARDED_BY(mu) = false;
};

class ManualTicker : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualTickerState> state) : state_(std::move(state)) {}
  ~ManualTicker() override { Stop(); }

  std::optional<Time> Next(const Context& ctx) override {
    ManualTickerState& s = *state_;
    MutexLock lock(s.mu);
    for (;;) {
      if (s.stopped) return std::nullopt;
      if (s.pending) {
        Time t = *s.pending;
        s.pending.reset();
        return t;
      }
      if (ctx.Done()) return std::nullopt;
      // Fire and Stop wake this at once; the 20 ms limit is there to notice a context that has
      // ended.
      s.cv.WaitFor(s.mu, std::chrono::milliseconds(20));
    }
  }

  void Stop() override {
    {
      MutexLock lock(state_->mu);
      state_->stopped = true;
    }
    state_->cv.NotifyAll();
  }

 private:
  std::shared_ptr<ManualTickerState> state_;
};

using LiveTickers = std::vector<std::shared_ptr<ManualTickerState>>;

// Outside the clock's lock, so a ticker's reader never waits on the clock.
void Fire(const LiveTickers& tickers, Time t) {
  for (const auto& s : tickers) {
    bool fired = false;
    {
      MutexLock lock(s->mu);
      // With a 10 s period and a first tick at 10, a move to 35 passes 10, 20 and 30. The slot
      // ends up holding 30 and next becomes 40, so the reader gets the tick's own time, not 35.
      while (!s->stopped && s->next <= t) {
        s->pending = s->next;
        s->next += std::chrono::duration_cast<Time::duration>(s->period);
        fired = true;
      }
    }
    if (fired) s->cv.NotifyAll();
  }
}

}  // namespace

struct ManualClock::State {
  explicit State(Time start) : now(start) {}

  // Sets the time to `t` and returns the live tickers, to fire once the lock is let go.
  LiveTickers SetLocked(Time t) BRIMOTH_REQUIRES(mu) {
    now = t;
    std::erase_if(tickers, [](const auto& w) { return w.expired(); });
    LiveTickers live;
    for (auto& w : tickers) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    return live;
  }

  Mutex mu;
  CondVar tickerMade;
  Time now BRIMOTH_GUARDED_BY(mu);
  std::vector<std::weak_ptr<ManualTickerState>> tickers BRIMOTH_GUARDED_BY(mu);
};

ManualClock::ManualClock(Time start) : state_(std::make_unique<State>(start)) {}
ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  MutexLock lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Ticker> ManualClock::NewTicker(Duration period) {
  std::shared_ptr<ManualTickerState> ticker;
  {
    MutexLock lock(state_->mu);
    // The first tick is counted from the time read under the same lock that adds the ticker, so no
    // move of the clock can fall between the two.
    ticker = std::make_shared<ManualTickerState>(
        period, state_->now + std::chrono::duration_cast<Time::duration>(period));
    state_->tickers.push_back(ticker);
  }
  state_->tickerMade.NotifyAll();
  return std::make_unique<ManualTicker>(std::move(ticker));
}

bool ManualClock::WaitForTickers(std::size_t n, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->mu);
  for (;;) {
    const auto live = std::count_if(state_->tickers.begin(), state_->tickers.end(),
                                    [](const auto& w) { return !w.expired(); });
    // Tested before the deadline, so a count reached just as time runs out still succeeds, and a
    // timeout of zero is a plain check.
    if (static_cast<std::size_t>(live) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    state_->tickerMade.WaitUntil(state_->mu, deadline);
  }
}

// Moving back fires nothing, and the tickers keep their next times until the clock passes them
// again.
void ManualClock::Set(Time t) {
  LiveTickers live;
  {
    MutexLock lock(state_->mu);
    live = state_->SetLocked(t);
  }
  Fire(live, t);
}

void ManualClock::Advance(Duration d) {
  // Read and written under one lock: a concurrent Advance or Set cannot slip in between and
  // have its move lost.
  Time t;
  LiveTickers live;
  {
    MutexLock lock(state_->mu);
    t = state_->now + std::chrono::duration_cast<Time::duration>(d);
    live = state_->SetLocked(t);
  }
  Fire(live, t);
}

std::int64_t UnixSeconds(Time t) {
  // Floor rounds towards the past, also before the epoch: -1.5 s gives -2, where a plain cast
  // would give -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixSeconds(std::int64_t s) { return Time(std::chrono::seconds(s)); }
Time FromUnixMillis(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace brimoth
