#include "src/central/api/text.hpp"

#include "src/base/text.hpp"

namespace brimoth::api {

bool StorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

bool ShowableName(std::string_view s, std::size_t max_bytes) {
  if (s.size() > max_bytes || !ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = UTF8SequenceAt(s, i);
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1 && (b(0) < 0x20 || b(0) == 0x7f)) return false;
    if (n == 2 && b(0) == 0xc2 && b(1) <= 0x9f) return false;  // U+0080 to U+009F
    if (n == 3 && b(0) == 0xe2 &&
        ((b(1) == 0x80 && b(2) >= 0xaa && b(2) <= 0xae) ||
         (b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9))) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace brimoth::api
