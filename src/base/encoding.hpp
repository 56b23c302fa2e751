// Text codecs for bytes: base64url and standard base64, base32 and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/bytes.hpp"

namespace brimoth::enc {

// RFC 4648 base64url without padding.
std::string Base64URL(BytesView data);
// Strict inverse of Base64URL: only the url-safe alphabet, no padding, no line breaks, zero
// unused trailing bits, so that every byte string has exactly one accepted text.
std::optional<Bytes> DecodeBase64URL(std::string_view text);

// RFC 4648 standard base64 with padding.
std::string Base64Std(BytesView data);
std::optional<Bytes> DecodeBase64Std(std::string_view text);

// RFC 4648 base32 (A-Z, 2-7) without padding, in lower case.
std::string Base32Lower(BytesView data);

// Crockford's base32 alphabet (0-9, A-Z without I, L, O, U), most significant bits first,
// padded with zero bits at the front to a whole number of 5-bit groups (ULID layout for 16 bytes).
std::string Crockford32(BytesView data);

// Lower-case hex.
std::string Hex(BytesView data);
// Accepts upper- and lower-case digits; an odd length or any other character fails.
std::optional<Bytes> DecodeHex(std::string_view text);

}  // namespace brimoth::enc
