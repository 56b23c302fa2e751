#include "src/base/allocator.hpp"

#include <malloc.h>

namespace brimoth {

void KeepFreedMemoryForReuse() {
  constexpr int kTrimThreshold = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace brimoth
