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
// Appends the UTF-8 form of code point `cp`, which the caller has checked is at most U+10FFFF
// and no surrogate.
inline void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
// Whether code point `r` is one a reader must not be shown as it is, because it is invisible or
// blank, or hides, reorders or stands for something else: by the Unicode Character Database,
// every Default_Ignorable_Code_Point, every code point of general category Cc, Cf, Cs, Co, Cn
// (unassigned), Zl or Zp, the Bidi_Control characters, and the blank characters no property
// names (the Hangul fillers, the Khmer inherent vowels, U+2800 BRAILLE PATTERN BLANK, U+FFFC
// OBJECT REPLACEMENT CHARACTER). Every other letter, mark, number, punctuation, symbol and space
// is shown. A binary search of a table that scripts/hidden-characters writes from the data.
bool HiddenCodePoint(char32_t r);
// HiddenCodePoint of the character of `n` bytes at s[i] (n as UTF8SequenceAt gives it; 0, for
// bytes that are no character, is false). The one test of every text shown to a person who
// decides on it, and of what a mail blanks.
bool HiddenControlAt(std::string_view s, std::size_t i, std::size_t n);

}  // namespace brimoth
