// Time texts: RFC 3339, and the HTTP date of header fields.
#pragma once

#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"

namespace brimoth {

// "2006-01-02T15:04:05Z": whole seconds (truncated), UTC.
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.123456789Z": UTC, fraction with trailing zeros removed (none if zero).
std::string FormatRFC3339Nano(Time t);
// As FormatRFC3339Nano, in the process's local time zone with its offset ("+09:00"); "Z" when
// the zone's offset at `t` is zero. For answers that carry the server's own offset.
std::string FormatRFC3339NanoLocal(Time t);
// "2006-01-02T15:04:05.000Z": UTC with milliseconds, for log lines.
std::string FormatRFC3339Millis(Time t);

// "Mon, 02 Jan 2006 15:04:05 GMT", the IMF-fixdate of HTTP header fields (Expires, Date):
// whole seconds (truncated), UTC, English day and month names.
std::string FormatHTTPDate(Time t);

inline const Error ErrInvalidTime = Error::New("invalid RFC 3339 time");
// Accepts "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or "z" or a
// numeric offset "+HH:MM"/"-HH:MM". The "T" may also be lower case.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace brimoth
