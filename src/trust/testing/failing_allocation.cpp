/*
 * Counts down the allocations of one thread and makes the chosen one fail or run an action first.
 * The operators new below go through Take, which asks FailsNow; the count is thread-local, so
 * other threads allocate undisturbed.
 */
#include "src/trust/testing/failing_allocation.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace brimoth::trust::testing {
namespace {

// Allocations of this thread left before the chosen one (0: none is chosen); what it runs
// (null: it fails); whether it failed.
thread_local std::size_t t_left = 0;
thread_local std::function<void()>* t_action = nullptr;
thread_local bool t_failed = false;

bool FailsNow() {
  // With a count of 2 the first allocation leaves 1 and passes, and the second reaches 0 and is
  // chosen. The count then stays 0, so this happens once.
  if (t_left == 0 || --t_left != 0) return false;
  if (t_action != nullptr) {
    // Allocations inside the action find the count at 0 and pass.
    std::exchange(t_action, nullptr)->operator()();
    return false;
  }
  t_failed = true;
  return true;
}

void* Take(std::size_t n) noexcept {
  if (FailsNow()) return nullptr;
  // malloc(0) may return null, which would look like a failure.
  return std::malloc(n == 0 ? 1 : n);
}

void* TakeOrThrow(std::size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void FailNthAllocation(std::size_t n) {
  t_left = n;
  t_action = nullptr;
  t_failed = false;
}

void RunAtNthAllocation(std::size_t n, std::function<void()> action) {
  thread_local std::function<void()> held;
  // Stored before the count is set, so allocations made here do not use up `n`.
  held = std::move(action);
  t_left = n;
  t_action = &held;
  t_failed = false;
}

bool AllocationFailed() { return t_failed; }

}  // namespace brimoth::trust::testing

namespace failing = brimoth::trust::testing;

void* operator new(std::size_t n) { return failing::TakeOrThrow(n); }
void* operator new[](std::size_t n) { return failing::TakeOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return failing::Take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return failing::Take(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
