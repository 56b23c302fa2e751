// A guard that runs an action when it leaves its scope, on every way out, unless it was released
// first: the undo of a half-done set-up that succeeds only by reaching its end.
//
//   ScopeExit undo([&] { store->Close(); });
//   BRIMOTH_RETURN_IF_ERROR(Step());  // closes the store
//   undo.Release();                   // from here on someone else closes it
//
// The action runs at most once and must not throw. A guard is neither copied nor moved, so the
// action belongs to exactly one scope.
#pragma once

#include <utility>

namespace brimoth {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) action_();
  }

  // The action will not run.
  void Release() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace brimoth
