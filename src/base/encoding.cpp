/*
 * Converts bytes to and from Base64 and hex, and writes two forms of Base32. The Base64 variants
 * share one encoder and one decoder and differ in alphabet and padding. The bit-wise loops collect
 * input in an accumulator, with a count of the bits not yet written out, and emit a symbol or byte
 * whenever enough are held. Decoders return nothing at all on bad input, not a partial result.
 */
#include "src/base/encoding.hpp"

#include <array>

namespace brimoth::enc {

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its place in the alphabet, or -1 if absent. The unsigned cast keeps bytes
// above 127 from becoming negative indexes.
constexpr std::array<std::int8_t, 256> ReverseTable(const char* alphabet, int n) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64UrlRev = ReverseTable(kB64Url, 64);
constexpr auto kB64StdRev = ReverseTable(kB64Std, 64);

std::string Base64(BytesView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded text; refuses a length of 1 mod 4 and non-zero unused trailing bits.
std::optional<Bytes> DecodeUnpadded(std::string_view text,
                                    const std::array<std::int8_t, 256>& rev) {
  // One leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits drift off the top of the accumulator harmlessly, since at most 12 low bits are in
    // use.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "TQ" gives 0x4D and leaves four zero bits; "TR" leaves 0001 and is refused. Each byte string
  // thus has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64URL(BytesView data) { return Base64(data, kB64Url, false); }

std::optional<Bytes> DecodeBase64URL(std::string_view text) {
  return DecodeUnpadded(text, kB64UrlRev);
}

std::string Base64Std(BytesView data) { return Base64(data, kB64Std, true); }

std::optional<Bytes> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips at most two signs; any other '=' stays in the text and is refused, as it is not in the
  // alphabet.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return DecodeUnpadded(text.substr(0, text.size() - pad), kB64StdRev);
}

std::string Base32Lower(BytesView data) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Fills the last symbol with zero bits on the right: 0xFF gives 31, then 111 becomes 11100 = 28,
  // so "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::string Crockford32(BytesView data) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  size_t total_bits = data.size() * 8;
  size_t groups = (total_bits + 4) / 5;
  size_t lead = groups * 5 - total_bits;  // zero bits in front
  std::string out;
  out.reserve(groups);
  std::uint32_t acc = 0;
  // Counts the leading zeros as bits already held, so the total divides by 5 and nothing is left
  // after the loop. For 0xFF, two zeros in front give 00111 11111, or "7Z".
  int bits = static_cast<int>(lead);
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  return out;
}

std::string Hex(BytesView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // Both digits are checked before the shift, so a -1 never reaches the output.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace brimoth::enc
