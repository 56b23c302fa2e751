#include "src/base/allocator.hpp"

#include <malloc.h>

namespace brimoth {

void KeepFreedMemoryForReuse() {
  // Blocks below 1 MiB (a socket reads messages up to that) come from the heaps, and a heap
  // keeps up to 2 MiB free at its top: twice the largest block, as the allocator itself would
  // settle on once it had seen such a block freed.
  constexpr int kMmapThreshold = 1 << 20;
  constexpr int kTrimThreshold = 2 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace brimoth
