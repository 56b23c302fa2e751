/*
 * Copies the input byte by byte in one pass, so the "&" of an inserted reference is never itself
 * escaped.
 */
#include "src/base/html.hpp"

namespace brimoth {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  // A lower bound only: each replaced character grows to four or five bytes.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace brimoth
