// Time-ordered identifiers of accounts, identities and workspaces.
#pragma once

#include <string>
#include <string_view>

#include "src/base/clock.hpp"

namespace brimoth::auth {

// The prefix and 26 Crockford base32 characters of 16 bytes: the time's Unix milliseconds as a
// 48-bit big-endian number, then 10 secure random bytes. Identifiers of a later millisecond sort
// after those of an earlier one as text.
std::string NewID(std::string_view prefix, Time t);

}  // namespace brimoth::auth
