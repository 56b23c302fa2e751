// The human-typed codes of the three approval flows (command-line sign-in, node enrollment,
// device pairing) and the request identifiers and secrets they hand out. The command-line bearer
// token is the sign-in's alone, but it is made as the poll secret is, so it is made here too.
//
// A user code is two groups of four characters from kUserCodeAlphabet joined by "-"; every flow
// generates it with GenerateUserCode and looks a typed code up under NormalizeUserCode. Poll
// secrets and bearer tokens are shown once and never stored: only their SHA-256 is kept.
//
// Every function here is pure over the operating system's secure random source and safe on any
// thread. The source aborts the process when it fails (see crypto::RandomBytes), so none of them
// has a failure to report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/crypto.hpp"

namespace brimoth::usercode {

// 20 upper-case consonants without Y, then the digits 2 to 9: nothing that reads like another
// character (no vowel, 0, 1 or Y).
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ23456789";
static_assert(kUserCodeAlphabet.size() == 28);

// Marks a text as a command-line bearer token; the PC client sends the token whole.
inline constexpr std::string_view TokenPrefix = "brimoth_cli";
static_assert(TokenPrefix.size() == 11);

inline constexpr std::size_t kUserCodeLength = 9;     // "XXXX-XXXX"
inline constexpr std::size_t kPollSecretLength = 43;  // base64url of 32 bytes, unpadded
inline constexpr std::size_t kTokenLength = TokenPrefix.size() + kPollSecretLength;  // 54

// "XXXX-XXXX": each of 8 random bytes picks the alphabet character at (byte mod 28).
std::string GenerateUserCode();

// The form under which a typed code is looked up: Unicode white space trimmed at both ends,
// every "-" and blank (U+0020) removed, upper-cased; when exactly 8 bytes remain, "-" goes after
// the fourth. Any other result is given back as it is and matches no stored code. The alphabet
// is not checked.
std::string NormalizeUserCode(std::string_view typed);

// `prefix` + 2n lower-case hex digits of n random bytes.
std::string randomID(std::string_view prefix, std::size_t n);

// A secret shown once and the SHA-256 of its text, the only form that is stored.
struct IssuedSecret {
  std::string text;
  crypto::Digest hash;
};

// 43 characters of unpadded base64url of 32 random bytes; the hash covers those 43.
IssuedSecret randomPollSecret();

// TokenPrefix + unpadded base64url of 32 random bytes (54 characters); the hash covers all 54,
// prefix included.
IssuedSecret randomToken();

}  // namespace brimoth::usercode
