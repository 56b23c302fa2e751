/*
 * Trims, validates and quotes text, and decides which characters must not be shown as they are.
 * UTF8SequenceAt is the base: it checks one sequence and gives its length, which QuoteText and
 * ValidUTF8 use to step through a string and CodePoint needs before it may decode. Two separate
 * sets of characters are in play: Invisible serves QuoteText alone, while HiddenCodePoint searches
 * the shared table. They differ on purpose-sensitive cases such as U+00A0, which is escaped in
 * quotes but not hidden, so a change to one does not carry over to the other.
 */
#include "src/base/text.hpp"

#include <algorithm>
#include <cstdint>

#include "src/base/hidden_characters.hpp"

namespace brimoth {

// The result is a view into the caller's bytes, valid only as long as they are; text of nothing
// but white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The code point of the well-formed `n`-byte sequence at the front of `s`.
char32_t CodePoint(std::string_view s, std::size_t n) {
  // Masks that keep the payload bits of the lead byte, indexed by sequence length 1 to 4. For E2
  // 82 AC the lead gives 0x2, the next byte makes 0x82 and the last 0x20AC.
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t r = static_cast<unsigned char>(s[0]) & kLead[n];
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

// Characters a reader cannot see or tell apart from others: controls, format characters
// (zero-width, direction marks), separators other than the ASCII space, private use and
// noncharacters. Unassigned code points are shown as they are.
bool Invisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},
      {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF both reduce to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  for (const Range& range : kRanges) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest requested digit, which keeps leading zeros: 0x41 with 4 digits gives
  // "0041".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = UTF8SequenceAt(s, i);
    const std::size_t len = n == 0 ? 1 : n;
    // No code point has the value -1, so it marks a malformed byte. Such a byte advances the loop
    // by one, which lets a good character right after it be read whole.
    const char32_t r = n == 0 ? static_cast<char32_t>(-1) : CodePoint(s.substr(i), n);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r == static_cast<char32_t>(-1) || r < 0x20 || r == 0x7F) {
          out += "\\x";  // a byte that is no character, or an ASCII control
          AppendHex(out, static_cast<unsigned char>(s[i]), 2);
        } else if (Invisible(r)) {
          // Four digits reach U+FFFF; a larger code point needs the eight-digit form, as U+E0041
          // becomes \U000e0041.
          out += r < 0x10000 ? "\\u" : "\\U";
          AppendHex(out, r, r < 0x10000 ? 4 : 8);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::size_t UTF8SequenceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte, narrowed below for four lead bytes. E0 80 AF fails because 0x80 is
  // under the 0xA0 that E0 demands.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1, which could only begin overlong forms, or a lead above
    // F4.
    return 0;
  }
  // A sequence cut off by the end of `s` is refused before its later bytes are read.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = i + 2; k < i + n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = UTF8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HiddenCodePoint(char32_t r) {
  const auto& table = text_internal::kHidden;
  // The first range that does not end before r.
  const auto it = std::lower_bound(
      table.begin(), table.end(), r,
      [](const text_internal::CodePointRange& range, char32_t c) { return range.hi < c; });
  // The search relies on the table being sorted with no overlaps. For an r in a gap it finds the
  // next range, whose lo lies above r.
  return it != table.end() && it->lo <= r;
}

bool HiddenControlAt(std::string_view s, std::size_t i, std::size_t n) {
  if (n == 0) return false;
  // Only ASCII has length 1, so the control check settles it without a table search.
  if (n == 1) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c == 0x7f;
  }
  return HiddenCodePoint(CodePoint(s.substr(i), n));
}

}  // namespace brimoth
