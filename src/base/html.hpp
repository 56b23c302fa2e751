// Escaping text for HTML.
#pragma once

#include <string>
#include <string_view>

namespace brimoth {

// `s` safe to stand in HTML text and in a quoted attribute value of either quote: "&", "<",
// ">", '"' and "'" become character references ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;");
// every other byte, including any non-ASCII one, is kept as it is.
std::string EscapeHTML(std::string_view s);

}  // namespace brimoth
