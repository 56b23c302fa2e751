// Reading request cookies. Services look a cookie up by name; of several cookies with one name
// over all Cookie header lines only the first well-formed one counts, so a browser that sends a
// stale duplicate cannot shadow the cookie it set first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/net/http.hpp"

namespace brimoth::net {

// The value of the first well-formed cookie named `name` over every Cookie header line, in
// order. Surrounding double quotes are removed. A cookie whose value holds a byte outside
// 0x20..0x7e, or a '"', ';' or '\', is passed over. A cookie written without "=" counts, with the
// empty value. The view points into `headers`. nullopt when there is none.
std::optional<std::string_view> FindCookie(const Headers& headers, std::string_view name);

// FindCookie's value, or "" when there is none.
std::string CookieValue(const Request& r, std::string_view name);

}  // namespace brimoth::net
