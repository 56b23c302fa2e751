// Context carries a deadline and a cancellation signal, nothing else. Blocking calls check it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "src/base/error.hpp"

namespace brimoth {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The root: never done, no deadline.
  static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;

  // True once cancelled or past the deadline.
  bool Done() const;

  // Ok while not done; then ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once, on the cancelling thread, when the context becomes done; at once (on this
  // thread) if it already is. Destroying the registration unregisters a callback not yet run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  friend Context WithoutCancel(const Context& parent);

  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that is done when the parent is, or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at `deadline` (or at the parent's earlier one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
// A context that is never cancelled by the parent and has no deadline (for clean-up work that
// must outlive a cancelled request, such as a roll-back under its own time limit).
Context WithoutCancel(const Context& parent);

}  // namespace brimoth
