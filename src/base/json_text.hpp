// Writing JSON strings by hand, for the logger and for small fixed-shape answers.
#pragma once

#include <string>
#include <string_view>

namespace brimoth {

// Appends `s` as a quoted JSON string. Control characters, the quote and the backslash are
// escaped; bytes that are not valid UTF-8 become U+FFFD, so the output is always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);
std::string QuoteJSON(std::string_view s);

}  // namespace brimoth
