// Test support: the real OpenID provider of the sign-in tests, a Node.js process
// (oidc-provider/provider.mjs over the pinned npm package that scripts/setup installs) listening
// on 127.0.0.1 with a free port. It checks the PKCE verifier, the redirect URI and the client
// credentials, and each case can change the claims or the signing of its ID tokens.
//
// Without Node.js or the installed package the fixture fails when CI is set, so the tests never
// silently skip there, and skips otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.hpp"
#include "src/base/testing/peer_process.hpp"

namespace brimoth::auth::testing {

class OIDCProvider {
 public:
  // Starts the process and waits (up to 30 s) until it listens.
  static Result<std::unique_ptr<OIDCProvider>> Start(std::string_view client_id,
                                                     std::string_view client_secret);
  // Destruction closes the process's input, which stops it, and reaps it.
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  // "http://127.0.0.1:PORT": also the `iss` of its tokens.
  const std::string& Issuer() const { return issuer_; }
  std::string AuthURL() const { return issuer_ + "/authorize"; }
  std::string TokenURL() const { return issuer_ + "/token"; }
  std::string JWKSURL() const { return issuer_ + "/jwks"; }

  // Sets the case for the token answers that follow, as one JSON object: {"claims": {...}}
  // merges members into the ID token's claims (null removes one); {"forge": "none" | "hs256" |
  // "other-key" | "unknown-kid"} signs it otherwise; {"no_id_token": true} leaves it out.
  Status SetCase(std::string_view json);

  // Why the provider cannot run here (no node, package not installed), or "" when it can.
  static std::string Unavailable();

 private:
  OIDCProvider() = default;

  PeerProcess process_;
  std::string issuer_;
};

}  // namespace brimoth::auth::testing

// In a test body or SetUp: skips, or fails under CI, when the provider cannot run here.
#define BRIMOTH_REQUIRE_OIDC_PROVIDER()                                                     \
  do {                                                                                      \
    const std::string brimoth_why_ = ::brimoth::auth::testing::OIDCProvider::Unavailable(); \
    if (!brimoth_why_.empty()) {                                                            \
      const char* brimoth_ci_ = std::getenv("CI");                                          \
      if (brimoth_ci_ != nullptr && *brimoth_ci_ != '\0') {                                 \
        FAIL() << "OpenID provider peer missing: " << brimoth_why_;                         \
      }                                                                                     \
      GTEST_SKIP() << "OpenID provider peer missing (run scripts/setup): " << brimoth_why_; \
    }                                                                                       \
  } while (false)
