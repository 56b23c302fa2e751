// Media types of Content-Type header values (RFC 2045 and RFC 7231 syntax).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimoth::net {

// The media type of a header value, lower-cased and without parameters ("application/json" for
// "Application/JSON; charset=utf-8"), or nullopt when the value does not parse: an empty or
// malformed type, or a malformed or conflicting parameter. A trailing ";" is allowed.
std::optional<std::string> ParseMediaType(std::string_view value);

}  // namespace brimoth::net
