// Checks of text that comes from outside (path and query values, body members, provider
// answers) before it reaches storage or a person who decides on it. Every service answers a
// failed check with its own answer for that field, so storage never sees text it would refuse.
#pragma once

#include <cstddef>
#include <string_view>

namespace brimoth::api {

// Whether `s` can be stored as text: valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF) holding no U+0000. A path or query value that is not storable names nothing.
bool StorableText(std::string_view s);

// The longest text a sign-in or enrollment request may carry for its approver to read (a host
// name, an operating system, a client version), in bytes.
inline constexpr std::size_t kMaxShownTextBytes = 255;

// Whether `s` may be shown to a person approving a request: storable text of at most
// `max_bytes` bytes holding no character that HiddenControlAt names (controls, direction marks
// and bidirectional controls, zero-width and invisible characters, line and paragraph
// separators), any of which could make the text read as another.
bool ShowableName(std::string_view s, std::size_t max_bytes);

}  // namespace brimoth::api
