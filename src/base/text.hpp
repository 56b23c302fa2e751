// Small text helpers shared across packages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimoth {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// `s` in double quotes with quotes, backslashes and control bytes escaped, the form error
// messages use to show a value exactly ("%q").
std::string QuoteText(std::string_view s);

// The length of the well-formed UTF-8 sequence that starts at s[i] (overlong forms, surrogates
// and code points above U+10FFFF are not well formed), or 0. An ASCII byte is a sequence of 1.
std::size_t UTF8SequenceAt(std::string_view s, std::size_t i);
// Whether all of `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// Whether the character of `n` bytes at s[i] (n as UTF8SequenceAt gives it) is one a reader must
// not be shown as it is, because it hides or reorders what stands around it: a C0 or C1 control
// or DEL; a direction mark (U+200E, U+200F, U+061C) or bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069); the line and paragraph separators (U+2028,
// U+2029); or an invisible character (U+200B to U+200D, U+2060, U+FEFF, U+00AD). The one test of
// every text shown to a person who decides on it, and of what a mail blanks.
bool HiddenControlAt(std::string_view s, std::size_t i, std::size_t n);

}  // namespace brimoth
