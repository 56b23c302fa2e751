// The one signing framing of the system, Ed25519 verification, the text encoding of keys,
// signatures, hashes and tokens, and the identifiers derived from keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/bytes.hpp"
#include "src/base/crypto.hpp"
#include "src/base/error.hpp"
#include "src/sig/jcs/jcs.hpp"

namespace brimoth::sig {

inline const Error ErrUnknownDomain = Error::New("sig: unknown domain");
inline const Error ErrInvalidKey = Error::New("sig: invalid key");
inline const Error ErrInvalidEncoding = Error::New("sig: invalid encoding");
inline const Error ErrInvalidSignature = Error::New("sig: invalid signature");
inline const Error ErrInvalidID = Error::New("sig: invalid id");

using PublicKey = std::array<std::uint8_t, 32>;

// "brimoth-sig-v1\n" + purpose + "\n" + the signing-mode canonical text of the payload.
Result<std::string> SigningBytes(std::string_view purpose, std::string_view payload);

// Ok only for a valid signature of exactly that purpose, payload and key.
Status Verify(std::string_view purpose, std::string_view payload, std::string_view public_key,
              std::string_view signature);

// For callers that check many signatures against keys they already hold (a chain replay): the
// same checks as Verify after its key step, with a key parsed once.
Status Verify(const crypto::Ed25519PublicKey& key, std::string_view purpose,
              std::string_view payload, std::string_view signature);

// The bare signature check over bytes already framed by SigningBytes; `signature` is the
// decoded signature. Any failure is ErrInvalidSignature.
Status VerifyFramed(const crypto::Ed25519PublicKey& key, std::string_view framed,
                    BytesView signature);

// Unpadded base64url, and its strict inverse.
std::string Encode(BytesView data);
Result<Bytes> Decode(std::string_view text);

// A 32-byte Ed25519 public key from its text; no curve check.
Result<PublicKey> ParsePublicKey(std::string_view text);

// "d_" / "n_" and the first 26 characters of the lower-case base32 of SHA-256 of the key.
Result<std::string> DeviceID(std::string_view public_key);
Result<std::string> NodeID(std::string_view public_key);

// Ok when `id` is "d_" or "n_" followed by 26 characters of a-z and 2-7.
Status ParseID(std::string_view id);

}  // namespace brimoth::sig
