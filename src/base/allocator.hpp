// The process's allocator settings, set once at start before any thread runs.
#pragma once

namespace brimoth {

// The allocator keeps memory that is freed for the allocations that follow, instead of giving
// the free top of a heap back to the system as soon as it passes 128 KiB (and taking blocks of
// 128 KiB or more straight from the system, and back, each time). A server that handles
// messages of tens of KiB frees and allocates blocks of that size many times a second: given
// back each time, every message costs page faults and TLB flushes, more than its copy. Free
// memory beyond a few MiB per heap is still given back.
void KeepFreedMemoryForReuse();

}  // namespace brimoth
