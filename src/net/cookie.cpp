/*
 * Walks Cookie lines pair by pair through views into the header storage; only CookieValue copies
 * the result, so its string outlives the request.
 */
#include "src/net/cookie.hpp"

#include "src/base/text.hpp"

namespace brimoth::net {

namespace {

bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

std::optional<std::string_view> FindCookie(const Headers& headers, std::string_view name) {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      // Without the npos case, npos + 1 would wrap to 0 and the loop would rescan the same line
      // forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // A lone quote is both front and back; the size check stops size() - 2 from wrapping, and
      // the byte check below then rejects it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) ok = ok && ValidCookieValueByte(static_cast<unsigned char>(c));
      if (ok) return value;
    }
  }
  return std::nullopt;
}

std::string CookieValue(const Request& r, std::string_view name) {
  return std::string(FindCookie(r.headers, name).value_or(std::string_view()));
}

}  // namespace brimoth::net
