// Small text helpers shared across packages.
#pragma once

#include <string>
#include <string_view>

namespace brimoth {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// `s` in double quotes with quotes, backslashes and control bytes escaped, the form error
// messages use to show a value exactly ("%q").
std::string QuoteText(std::string_view s);

}  // namespace brimoth
