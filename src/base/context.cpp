#include "src/base/context.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "src/base/thread_annotations.hpp"

namespace brimoth {

struct Context::State {
  explicit State(std::optional<SteadyTime> d, bool never = false)
      : deadline(d), never_done(never) {}

  Mutex mu;
  CondVar cv;
  std::optional<Error> err BRIMOTH_GUARDED_BY(mu);
  // Fixed at birth (the earlier of its own and its parent's), so it is read without the lock.
  const std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children BRIMOTH_GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> callbacks BRIMOTH_GUARDED_BY(mu);
  std::uint64_t next_id BRIMOTH_GUARDED_BY(mu) = 1;
  // The root and detached contexts can never become done; their checks take no lock, since
  // every database statement and request check goes through them.
  const bool never_done;
  // Expired children are pruned when the list doubles, so adding a child stays O(1) amortised
  // under a long-lived parent with many short-lived children.
  std::size_t prune_at BRIMOTH_GUARDED_BY(mu) = 16;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void CancelState(const StatePtr& state, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(state->mu);
    if (state->err) return;
    state->err = err;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
  }
  state->cv.NotifyAll();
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

  void Add(SteadyTime when, std::weak_ptr<Context::State> state) BRIMOTH_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      queue_.emplace(when, std::move(state));
    }
    cv_.NotifyOne();
  }

 private:
  void Loop() BRIMOTH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.WaitUntil(mu_, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      lock.Unlock();
      if (auto state = weak.lock()) CancelState(state, ErrDeadlineExceeded);
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_ BRIMOTH_GUARDED_BY(mu_);
  bool started_ BRIMOTH_GUARDED_BY(mu_) = false;
};

// A child of `parent` whose deadline is the earlier of the parent's and `deadline`.
StatePtr NewChild(const StatePtr& parent, std::optional<SteadyTime> deadline = std::nullopt) {
  if (!deadline || (parent->deadline && *parent->deadline <= *deadline)) {
    deadline = parent->deadline;
  }
  auto child = std::make_shared<Context::State>(deadline);
  if (parent->never_done) return child;  // nothing to inherit, nothing will propagate
  std::optional<Error> parent_err;
  {
    MutexLock lock(parent->mu);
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
    MutexLock lock(state->mu);
    state->callbacks.erase(impl_->id);
  }
}

namespace {

StatePtr NeverDoneState() { return std::make_shared<Context::State>(std::nullopt, /*never=*/true); }

}  // namespace

Context Context::Background() {
  static const StatePtr* root = new StatePtr(NeverDoneState());
  return Context(*root);
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

Status Context::Err() const {
  if (state_->never_done) return Ok();
  {
    MutexLock lock(state_->mu);
    if (state_->err) return Fail(*state_->err);
  }
  const std::optional<SteadyTime>& deadline = state_->deadline;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    CancelState(state_, ErrDeadlineExceeded);
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

bool Context::Done() const { return !Err().has_value(); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  {
    MutexLock lock(state_->mu);
    for (;;) {
      if (state_->err) return true;
      auto wake = until;
      if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
      if (std::chrono::steady_clock::now() >= wake) break;
      state_->cv.WaitUntil(state_->mu, wake);
    }
  }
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
    MutexLock lock(state_->mu);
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
  // Only a deadline of its own needs the timer: an inherited one fires at the parent.
  const bool own = !parent.state_->deadline || deadline < *parent.state_->deadline;
  auto child = NewChild(parent.state_, deadline);
  if (own) DeadlineTimer::Instance().Add(deadline, child);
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
