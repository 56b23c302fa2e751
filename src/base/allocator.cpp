#include "src/base/allocator.hpp"

#include <malloc.h>

#include "src/base/task_pool.hpp"

namespace brimoth {

void KeepFreedMemoryForReuse() {
  // Blocks below 1 MiB (a socket reads messages up to that) come from the heaps, and a heap
  // keeps up to 2 MiB free at its top: twice the largest block, as the allocator itself would
  // settle on once it had seen such a block freed.
  constexpr int kMmapThreshold = 1 << 20;
  constexpr int kTrimThreshold = 2 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // At most one heap per CPU the process may run on, instead of up to eight per CPU: with a
  // thread per CPU for I/O and another for the executor, nearly every thread would get a heap of
  // its own, each keeping freed memory of its own in small holes. No more threads run at once
  // than there are CPUs, so they seldom wait for a heap; fewer heaps than that do make parallel
  // replays wait.
  mallopt(M_ARENA_MAX, static_cast<int>(TaskPool::CoreCount()));
}

}  // namespace brimoth
