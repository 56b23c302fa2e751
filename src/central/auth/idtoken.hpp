// Verification of OpenID Connect ID tokens signed with RS256, against a provider's JSON Web
// Key Set. Pure: no I/O, the caller fetches the key set and passes the time.
//
// Only RS256 (RSASSA-PKCS1-v1_5 with SHA-256) is accepted; "none", HMAC algorithms and any
// header naming critical extensions are refused, so a token can never pick a weaker check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/error.hpp"

namespace brimoth::auth {

// The RSA keys of a JSON Web Key Set. Immutable once parsed; safe to share across threads.
class KeySet {
 public:
  // Reads {"keys": [...]}. Keys whose "kty" is not "RSA" are skipped, as are RSA keys whose
  // "n" or "e" is not strict unpadded base64url or that the crypto library refuses. Fails when
  // the text is not such an object.
  static Result<KeySet> Parse(std::string_view jwks_json);

  std::size_t Size() const { return keys_.size(); }

  // True when an RS256 signature over `signed_text` verifies under a key whose "kid" equals
  // `kid`, or under any key when `kid` is null.
  bool Verify(const std::string* kid, std::string_view signed_text, BytesView signature) const;
  // Whether a key with this "kid" exists.
  bool HasKey(std::string_view kid) const;

  struct Key;

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// What a token must match.
struct IDTokenCheck {
  std::string_view Issuer;    // `iss` must equal it (see VerifyIDToken for one alias)
  std::string_view ClientID;  // `aud` (a text or a list of texts) must contain it
  std::string_view Nonce;     // `nonce` must equal it byte for byte
  Time Now{};                 // the service clock
};

// What a verified token says about its subject. Subject may be empty (the caller decides);
// EmailVerified is false when the claim is absent.
struct IDTokenClaims {
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
};

// The built-in Google issuer, whose tokens may also carry the bare host as `iss`.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

// Checks, in order: three dot-separated parts of strict unpadded base64url; a header that is one
// JSON object without repeated names, with `alg` exactly "RS256" and no `crit`; a key of the set
// whose `kid` equals the header's (every RSA key when the header has none) under which the
// signature over "header.payload" verifies; a payload that is one JSON object without repeated
// names; `iss` equal to check.Issuer (or, when that is kGoogleIssuer, "accounts.google.com");
// `aud` containing check.ClientID; `exp` not before check.Now; `nbf`, when present, at most
// 5 minutes after check.Now; `nonce` equal to check.Nonce; `sub` and `email` texts and
// `email_verified` a boolean when present (the last two matched by name without regard to
// case). Every failure is a plain error naming the rule broken, never the token's content.
Result<IDTokenClaims> VerifyIDToken(std::string_view token, const KeySet& keys,
                                    const IDTokenCheck& check);

}  // namespace brimoth::auth
