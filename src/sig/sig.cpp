/*
 * Frames a purpose and a JSON payload as one byte string, checks Ed25519 signatures over it, and
 * turns keys into text and short identifiers. Both Verify overloads decode the signature, build
 * the frame with SigningBytes and finish in VerifyFramed; the one taking a text key parses that
 * key first. They return at the first failing step, so the order of the steps decides which error
 * a caller sees.
 */
#include "src/sig/sig.hpp"

#include <algorithm>

#include "src/base/encoding.hpp"

namespace brimoth::sig {

namespace {

// Part of the signed bytes: changing it makes existing signatures stop verifying.
constexpr std::string_view kTag = "brimoth-sig-v1\n";

// The size must match the list. A larger one would leave an empty entry at the end, and an empty
// purpose would then be accepted.
constexpr std::array<std::string_view, 7> kPurposes = {
    "command",        "node-auth",      "trust-entry",     "session-open",
    "account-delete", "enroll-approve", "identity-change",
};

bool KnownPurpose(std::string_view purpose) {
  return std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
}

// Decodes a signature text into a fixed buffer, with the errors Verify gives for it.
Status DecodeSignature(std::string_view text, std::array<std::uint8_t, 64>& out) {
  BRIMOTH_ASSIGN_OR_RETURN(Bytes raw, Decode(text));
  // Checked before the copy, since a longer input would run past the end of `out`.
  if (raw.size() != out.size()) return Fail(ErrInvalidSignature);
  std::copy(raw.begin(), raw.end(), out.begin());
  return Ok();
}

Result<std::string> KeyID(std::string_view prefix, std::string_view public_key) {
  BRIMOTH_ASSIGN_OR_RETURN(PublicKey key, ParsePublicKey(public_key));
  const crypto::Digest digest = crypto::Sha256(BytesView(key));
  std::string id(prefix);
  // 26 characters of 5 bits keep 130 of the 256 digest bits; with the two-character prefix this
  // gives the 28 that ParseID requires.
  id.append(enc::Base32Lower(BytesView(digest)), 0, 26);
  return id;
}

}  // namespace

Result<std::string> SigningBytes(std::string_view purpose, std::string_view payload) {
  if (!KnownPurpose(purpose)) return Fail(ErrUnknownDomain);
  std::string out;
  out.reserve(kTag.size() + purpose.size() + 1 + payload.size());
  out.append(kTag);
  out.append(purpose);
  out.push_back('\n');
  // Writes straight into `out`; on an error the partly built frame is dropped with it.
  BRIMOTH_RETURN_IF_ERROR(jcs::AppendSigningObject(out, payload));
  return out;
}

Status Verify(std::string_view purpose, std::string_view payload, std::string_view public_key,
              std::string_view signature) {
  BRIMOTH_ASSIGN_OR_RETURN(PublicKey raw_key, ParsePublicKey(public_key));
  std::array<std::uint8_t, 64> sig;
  BRIMOTH_RETURN_IF_ERROR(DecodeSignature(signature, sig));
  BRIMOTH_ASSIGN_OR_RETURN(std::string framed, SigningBytes(purpose, payload));
  // A key OpenSSL will not even load cannot have made any signature.
  auto key = crypto::Ed25519PublicKey::FromRaw(BytesView(raw_key));
  if (!key) return Fail(ErrInvalidSignature);
  return VerifyFramed(*key, framed, sig);
}

Status Verify(const crypto::Ed25519PublicKey& key, std::string_view purpose,
              std::string_view payload, std::string_view signature) {
  std::array<std::uint8_t, 64> sig;
  BRIMOTH_RETURN_IF_ERROR(DecodeSignature(signature, sig));
  BRIMOTH_ASSIGN_OR_RETURN(std::string framed, SigningBytes(purpose, payload));
  return VerifyFramed(key, framed, sig);
}

Status VerifyFramed(const crypto::Ed25519PublicKey& key, std::string_view framed,
                    BytesView signature) {
  if (signature.size() != crypto::kEd25519SignatureSize) return Fail(ErrInvalidSignature);
  if (!key.Verify(AsBytes(framed), signature)) return Fail(ErrInvalidSignature);
  return Ok();
}

std::string Encode(BytesView data) { return enc::Base64URL(data); }

Result<Bytes> Decode(std::string_view text) {
  // The base decoder accepts only the one spelling that re-encodes to the text itself (url
  // alphabet, no padding, no stray length, zero unused bits), so no re-encoding is needed here.
  auto raw = enc::DecodeBase64URL(text);
  if (!raw) return Fail(ErrInvalidEncoding);
  return std::move(*raw);
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  BRIMOTH_ASSIGN_OR_RETURN(Bytes raw, Decode(text));
  // Empty text decodes to zero bytes, so it fails here as ErrInvalidKey and not as
  // ErrInvalidEncoding.
  if (raw.size() != crypto::kEd25519PublicKeySize) return Fail(ErrInvalidKey);
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

Result<std::string> DeviceID(std::string_view public_key) { return KeyID("d_", public_key); }
Result<std::string> NodeID(std::string_view public_key) { return KeyID("n_", public_key); }

Status ParseID(std::string_view id) {
  // The length test also guarantees that substr(2) below stays in range. Only the form is checked,
  // not that some key yields this id.
  if (id.size() != 28 || !(id.starts_with("d_") || id.starts_with("n_"))) {
    return Fail(ErrInvalidID);
  }
  for (char c : id.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return Fail(ErrInvalidID);
  }
  return Ok();
}

}  // namespace brimoth::sig
