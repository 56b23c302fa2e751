// Test-only: makes one chosen allocation of the calling thread fail, or stop there, to check
// what code does when an allocation throws, or what other threads see meanwhile. Its source
// replaces the global operator new and delete of the program it is linked into (the plain and
// nothrow forms, taking memory from malloc; the aligned forms are left as they are and never fail),
// so it is listed in the sources of the one test program that uses it, never in a library.
#pragma once

#include <cstddef>
#include <functional>

namespace brimoth::trust::testing {

// From now on, the `n`-th allocation by operator new on this thread (1: the next one) fails:
// std::bad_alloc, or null from the nothrow forms. 0 fails none. Each call replaces the last.
void FailNthAllocation(std::size_t n);

// From now on, the `n`-th allocation by operator new on this thread calls `action` first (which
// may wait for other threads) and then allocates as usual. Each call replaces the last.
void RunAtNthAllocation(std::size_t n, std::function<void()> action);

// Whether the failure asked for last has happened.
bool AllocationFailed();

}  // namespace brimoth::trust::testing
