// Duration texts: a sequence of decimal numbers, each with an optional fraction and a unit
// ("1h30m", "1.5s", "300ms", "-2m"), and the one canonical text of a duration ("1h30m0s").
#pragma once

#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"

namespace brimoth {

// Every parse failure wraps this sentinel; the message names the offending text.
inline const Error ErrInvalidDuration = Error::New("invalid duration");

// Grammar: an optional sign, then one or more of [digits][.digits]unit, where each number has
// at least one digit and the unit is one of ns, us, µs, ms, s, m, h. "0" alone (optionally
// signed) is zero. Values beyond the nanosecond range fail.
Result<Duration> ParseDuration(std::string_view text);

// Hours, minutes and seconds with a fraction ("1h30m0s", "1.5s", "-1m30s"); below one second
// the largest fitting unit of ms, µs, ns ("500ms", "1.5µs", "7ns"); zero is "0s".
std::string FormatDuration(Duration d);

}  // namespace brimoth
