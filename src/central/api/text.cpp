/*
 * Judges text by its UTF-8 validity and the characters it holds.
 */
#include "src/central/api/text.hpp"

#include "src/base/text.hpp"

namespace brimoth::api {

bool StorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

bool ShowableName(std::string_view s, std::size_t max_bytes) {
  if (s.size() > max_bytes || !ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    // The validity check above lets each step cover one whole character.
    const std::size_t n = UTF8SequenceAt(s, i);
    if (HiddenControlAt(s, i, n)) return false;
    i += n;
  }
  return true;
}

}  // namespace brimoth::api
