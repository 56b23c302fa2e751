// The trust chains the benchmarks' fixtures fill: node and device housekeeping, as a workspace
// that has run a while has it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/trust/testing/builder.hpp"

namespace brimoth::bench {

// Appends housekeeping signed by `by` to `b` until it holds `count` entries, in rounds of four:
// a node enrolled, a device added, two default-user changes of enrolled nodes. The clock moves
// on a second before the first entry and every 50 after. The keys it enrolls are numbered from
// `first_key` on, so chains that must not share a node or device start far enough apart.
void AddHousekeeping(trust::testing::ChainBuilder& b, const trust::testing::TestSigner& by,
                     std::uint32_t first_key, std::size_t count);

}  // namespace brimoth::bench
