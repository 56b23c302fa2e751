/*
 * Generates the typed codes, identifiers and secrets from random bytes, and brings a typed code
 * back to the generated form. The white-space helpers serve NormalizeUserCode alone and work on
 * raw UTF-8 bytes.
 */
#include "src/central/usercode/usercode.hpp"

#include <array>
#include <cstdint>

#include "src/base/encoding.hpp"
#include "src/base/text.hpp"

namespace brimoth::usercode {

namespace {

// The length of the Unicode white-space character (White_Space property) that `s` starts
// with, or 0. Codes are pasted from mails and chat windows, which like to add no-break spaces.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsSpace(s[0])) return 1;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The two-byte forms of U+0085 (next line) and U+00A0 (no-break space).
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
    // space. The value counts only if the byte patterns checked next hold.
    const unsigned cp = ((u(0) & 0x0Fu) << 12) | ((u(1) & 0x3Fu) << 6) | (u(2) & 0x3Fu);
    if ((u(0) & 0xF0) == 0xE0 && (u(1) & 0xC0) == 0x80 && (u(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Tries the last one, two and three bytes, and accepts a tail only if one space fills it exactly.
// For E3 80 80 the first two tries begin inside the character and fail; the third returns 3.
std::size_t TrailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

// A byte of 200 gives 200 mod 28 = 4, which picks "G".
std::string GenerateUserCode() {
  std::array<std::uint8_t, 8> b;
  crypto::RandomBytes(b);
  std::string code;
  code.reserve(kUserCodeLength);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4) code += '-';
    // Plain remainder on purpose: the code space, not uniformity, is what the flows rely on.
    code += kUserCodeAlphabet[b[i] % kUserCodeAlphabet.size()];
  }
  return code;
}

std::string NormalizeUserCode(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (char c : TrimUnicodeSpace(typed)) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Counts bytes, not characters, after the removals: "ab-cd-ef-gh" leaves ABCDEFGH and becomes
  // ABCD-EFGH.
  if (out.size() == 8) out.insert(4, 1, '-');
  return out;
}

std::string randomID(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + enc::Hex(crypto::RandomBytes(n));
}

IssuedSecret randomPollSecret() {
  std::string text = enc::Base64URL(crypto::RandomBytes(32));
  // Hashed before the text is moved out in the return.
  crypto::Digest hash = crypto::Sha256(text);
  return {std::move(text), hash};
}

IssuedSecret randomToken() {
  std::string text = std::string(TokenPrefix) + enc::Base64URL(crypto::RandomBytes(32));
  crypto::Digest hash = crypto::Sha256(text);
  return {std::move(text), hash};
}

}  // namespace brimoth::usercode
