#include "src/base/clock.hpp"

#include <algorithm>
#include <thread>

namespace brimoth {

namespace {

class SystemTicker : public Ticker {
 public:
  explicit SystemTicker(Duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  std::optional<Time> Next(const Context& ctx) override {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (stopped_) return std::nullopt;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Missed periods are dropped, not delivered in a burst.
        while (next_ <= now) next_ += period_;
        return std::chrono::system_clock::now();
      }
      auto wait = next_ - now;
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                   wait, std::chrono::milliseconds(50)),
                         [&] { return stopped_; })) {
          return std::nullopt;
        }
      }
      if (ctx.Done()) return std::nullopt;
    }
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  Duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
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
  static RealClock* clock = new RealClock();
  return *clock;
}

struct ManualClock::TickerState {
  std::mutex mu;
  std::condition_variable cv;
  Duration period;
  Time next;
  std::optional<Time> pending;
  bool stopped = false;
};

namespace {

class ManualTicker : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualClock::TickerState> state)
      : state_(std::move(state)) {}
  ~ManualTicker() override { Stop(); }

  std::optional<Time> Next(const Context& ctx) override {
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (state_->stopped) return std::nullopt;
      if (state_->pending) {
        Time t = *state_->pending;
        state_->pending.reset();
        return t;
      }
      if (ctx.Done()) return std::nullopt;
      state_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void Stop() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
    }
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<ManualClock::TickerState> state_;
};

}  // namespace

ManualClock::ManualClock(Time start) : now_(start) {}
ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Ticker> ManualClock::NewTicker(Duration period) {
  auto state = std::make_shared<TickerState>();
  {
    std::lock_guard lock(mu_);
    state->period = period;
    state->next = now_ + std::chrono::duration_cast<Time::duration>(period);
    tickers_.push_back(state);
  }
  tickerMade_.notify_all();
  return std::make_unique<ManualTicker>(std::move(state));
}

bool ManualClock::WaitForTickers(std::size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return tickerMade_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(tickers_.begin(), tickers_.end(),
                                                  [](const auto& w) { return !w.expired(); })) >= n;
  });
}

void ManualClock::Set(Time t) {
  std::vector<std::shared_ptr<TickerState>> live;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    std::erase_if(tickers_, [](const auto& w) { return w.expired(); });
    for (auto& w : tickers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    bool fired = false;
    {
      std::lock_guard lock(s->mu);
      while (!s->stopped && s->next <= t) {
        s->pending = s->next;
        s->next += std::chrono::duration_cast<Time::duration>(s->period);
        fired = true;
      }
    }
    if (fired) s->cv.notify_all();
  }
}

void ManualClock::Advance(Duration d) {
  Time t;
  {
    std::lock_guard lock(mu_);
    t = now_ + std::chrono::duration_cast<Time::duration>(d);
  }
  Set(t);
}

std::int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixSeconds(std::int64_t s) { return Time(std::chrono::seconds(s)); }
Time FromUnixMillis(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace brimoth
