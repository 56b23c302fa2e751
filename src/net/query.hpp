// Reading query parameters from a raw query ("a=1&b=x+y"), the way HTML forms encode them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimoth::net {

// Form decoding of one query component: "+" is a blank, "%XX" a byte; nullopt on a broken
// escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// The first value of the parameter `name`, "" when absent. Pairs that cannot be decoded, or
// that hold a ";", are passed over.
std::string QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace brimoth::net
