// The SQL migrations built into the executable (sql/*.sql).
#pragma once

#include <cstdint>
#include <span>

#include "src/base/embed.hpp"

namespace brimoth::store {

std::span<const EmbeddedFile> EmbeddedMigrations();

// The session-level advisory lock that serialises Migrate across processes.
inline constexpr std::int64_t kMigrationLockId = 4097083626;

}  // namespace brimoth::store
