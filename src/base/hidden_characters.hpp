// The table behind HiddenControlAt (src/base/text.hpp): every code point a text shown to a
// person who decides on it may not hold, as scripts/hidden-characters writes it from the Unicode
// Character Database into hidden_characters.cpp.
#pragma once

#include <span>

namespace brimoth::text_internal {

struct CodePointRange {
  char32_t lo, hi;  // both included
};

// In ascending order; no two ranges overlap or touch.
extern const std::span<const CodePointRange> kHidden;

}  // namespace brimoth::text_internal
