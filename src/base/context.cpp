#include "src/base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brimoth {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The root and detached contexts can never become done; their checks take no lock, since
  // every database statement and request check goes through them.
  bool never_done = false;
  // Expired children are pruned when the list doubles, so adding a child stays O(1) amortised
  // under a long-lived parent with many short-lived children.
  std::size_t prune_at = 16;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void CancelState(const StatePtr& state, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child, err);
  }
}

// One thread for the whole process fires deadlines, so that callbacks registered with OnDone
// also run when a deadline passes and nobody is polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all users
    return *timer;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) CancelState(state, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

StatePtr NewChild(const StatePtr& parent) {
  auto child = std::make_shared<Context::State>();
  if (parent->never_done) return child;  // nothing to inherit, nothing will propagate
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    if (parent->err) {
      parent_err = parent->err;
    } else {
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->prune_at = std::max<std::size_t>(16, 2 * parent->children.size());
      }
      parent->children.push_back(child);
    }
  }
  if (parent_err) CancelState(child, *parent_err);
  return child;
}

}  // namespace

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&&) noexcept = default;
Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(impl_->id);
  }
}

namespace {

StatePtr NeverDoneState() {
  auto state = std::make_shared<Context::State>();
  state->never_done = true;
  return state;
}

}  // namespace

Context Context::Background() {
  static const StatePtr* root = new StatePtr(NeverDoneState());
  return Context(*root);
}

std::optional<SteadyTime> Context::Deadline() const {
  if (state_->never_done) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::Err() const {
  if (state_->never_done) return Ok();
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return Fail(*state_->err);
    deadline = state_->deadline;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    CancelState(state_, ErrDeadlineExceeded);
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

bool Context::Done() const { return !Err().has_value(); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err) return true;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (std::chrono::steady_clock::now() >= wake) break;
    state_->cv.wait_until(lock, wake);
  }
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_done) return reg;  // it would never run
  if (!Done()) {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.impl_ = std::make_unique<Registration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = state_->next_id++;
      state_->callbacks.emplace(reg.impl_->id, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) CancelState(s, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto child = NewChild(parent.state_);
  bool earlier = false;
  {
    std::lock_guard lock(child->mu);
    if (!child->deadline || deadline < *child->deadline) {
      child->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) DeadlineTimer::Instance().Add(deadline, child);
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) CancelState(s, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context WithoutCancel(const Context& /*parent*/) { return Context(NeverDoneState()); }

}  // namespace brimoth
