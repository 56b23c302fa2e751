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

// The longest host name a sign-in or enrollment request may carry, in bytes.
inline constexpr std::size_t kMaxHostNameBytes = 255;

// Whether `s` may be shown to a person approving a request: storable text of at most
// `max_bytes` bytes with no control character (U+0000 to U+001F, U+007F to U+009F) and no
// bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069), any of
// which could make the name read as another.
bool ShowableName(std::string_view s, std::size_t max_bytes);

}  // namespace brimoth::api
