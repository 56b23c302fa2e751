// The source of the current time. No component reads the system time directly: each takes a
// Clock, so tests can drive time with a ManualClock.
//
// A clock is never owned by what uses it. A component takes `Clock&` and keeps it as a pointer or
// reference; its caller keeps the clock alive for as long as the component lives (the process's
// is SystemClock(), which lives for ever). An options record holds `Clock*` starting as
// &SystemClock(): unset (or null, which a constructor fills like any missing value) means the
// system clock. Elsewhere a pointer may be null only where an operation gives "no clock" a meaning
// of its own (a trust chain refuses to be built without one; a trust append given none uses the
// system clock; the identity service refuses to start without one; a rate limiter given none uses
// SystemClock()).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "src/base/context.hpp"

namespace brimoth {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Delivers ticks at a fixed period. A slow reader misses ticks rather than queueing them: at
// most one tick waits.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick and returns its time; nullopt once the context is done or the
  // ticker is stopped.
  virtual std::optional<Time> Next(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told; its tickers fire as Advance or Set passes their times.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start);
  ~ManualClock() override;

  Time Now() const override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;

  void Set(Time t);
  // Moves the clock on by `d` from where it stands when called: two Advance calls running at
  // once move it by both.
  void Advance(Duration d);

  // Waits until at least `n` tickers made by this clock are live, for at most `timeout` of real
  // time; whether they are. A test moves time only once the code under test has its ticker: a
  // ticker made after the move would count its period from the new time.
  bool WaitForTickers(std::size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(60));

 private:
  // The time and the tickers, under a lock of the clock's own (in clock.cpp, where the lock
  // analysis checks them).
  struct State;
  std::unique_ptr<State> state_;
};

// Whole seconds since the Unix epoch, and back.
std::int64_t UnixSeconds(Time t);
std::int64_t UnixMillis(Time t);
Time FromUnixSeconds(std::int64_t s);
Time FromUnixMillis(std::int64_t ms);

}  // namespace brimoth
