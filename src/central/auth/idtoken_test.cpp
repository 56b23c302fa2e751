/*
 * Signs tokens with freshly generated RSA keys and runs them through the verifier at a fixed time,
 * checking both what is accepted and which rule a refusal names. The fixture makes three keys once
 * for the suite, publishes two of them in a key set, and keeps the third out of it. Token signs
 * whatever header and payload it is given, even malformed ones, so a refusal can be pinned on the
 * rule under test instead of on the signature. The two table tests share one base payload and vary
 * it by a small edit each.
 */
#include "src/central/auth/idtoken.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::auth {
namespace {

using ::testing::HasSubstr;

struct RSAKey {
  // Carries EVP_PKEY_free as its deleter, so copies of an RSAKey share one handle.
  std::shared_ptr<EVP_PKEY> pkey;
  std::string n, e;  // base64url
};

std::string BNParam(EVP_PKEY* pkey, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which this function then has to free.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
  // BN_num_bytes is the shortest length that holds the number, so the encoded value has no leading
  // zero bytes.
  Bytes raw(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, raw.data());
  BN_free(bn);
  return enc::Base64URL(raw);
}

RSAKey NewKey() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  EXPECT_NE(pkey, nullptr);
  // Members of a braced list are initialized left to right: the shared_ptr takes ownership first,
  // and the raw pointer stays valid for the two reads after it.
  return RSAKey{std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free),
                BNParam(pkey, OSSL_PKEY_PARAM_RSA_N), BNParam(pkey, OSSL_PKEY_PARAM_RSA_E)};
}

std::string B64(std::string_view s) { return enc::Base64URL(AsBytes(s)); }

std::string SignRS256(const RSAKey& key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.pkey.get()), 1);
  // Signing takes two calls: with a null buffer the first only reports how much room is needed,
  // and the second writes the signature and sets `len` to its real size. No padding is chosen, so
  // OpenSSL's RSA default, PKCS#1 v1.5, applies, which is what the verifier demands.
  EXPECT_EQ(EVP_DigestSign(md, nullptr, &len, AsBytes(data).data(), data.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, AsBytes(data).data(), data.size()), 1);
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return enc::Base64URL(sig);
}

constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kClient = "client-1";
constexpr std::string_view kNonce = "Zk3Jq9b6nO0cI2xQy8tVw1sPeR4aL7dHm5uKfXgCzTo";
// A fixed time keeps the expiry and not-before limits exact to the second, whatever the machine's
// clock says.
constexpr std::int64_t kNow = 1'800'000'000;

// Keys are slow to make, so the whole suite shares three.
class IDTokenTest : public ::testing::Test {
 protected:
  // Static pointers rather than members, because gtest builds a new fixture object for each test
  // while these keys must last for the whole suite.
  static void SetUpTestSuite() {
    signer_ = new RSAKey(NewKey());
    second_ = new RSAKey(NewKey());
    stranger_ = new RSAKey(NewKey());
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete second_;
    delete stranger_;
  }

  static std::string Jwk(std::string_view kid, const RSAKey& k) {
    // Doubled braces are fmt's escape for a literal brace; the single pairs are the places filled
    // in.
    return fmt::format(R"({{"kty":"RSA","use":"sig","alg":"RS256","kid":"{}","n":"{}","e":"{}"}})",
                       kid, k.n, k.e);
  }
  void SetUp() override { BRIMOTH_ASSERT_OK_AND_ASSIGN(keys_, Keys()); }

  // The published set: a foreign key type, the signer as "k1", a second RSA key as "k2".
  static Result<KeySet> Keys() {
    return KeySet::Parse(fmt::format(
        R"({{"keys":[{{"kty":"EC","kid":"ec","crv":"P-256","x":"AA","y":"AA"}},{},{}]}})",
        Jwk("k1", *signer_), Jwk("k2", *second_)));
  }

  // The limits that other cases lean on are an expiry at kNow + 3600 and a not-before at kNow -
  // 10. `extra` lands just before the closing brace, so it has to begin with a comma.
  static std::string Payload(std::string_view extra = "") {
    return fmt::format(
        R"({{"iss":"{}","aud":"{}","exp":{},"nbf":{},"iat":{},"nonce":"{}",)"
        R"("sub":"110169484474386276334","email":"ada@example.com","email_verified":true{}}})",
        kIssuer, kClient, kNow + 3600, kNow - 10, kNow, kNonce, extra);
  }
  // The default key is looked up at each call, not when the class is defined, so it is the signer
  // made in SetUpTestSuite and not null.
  static std::string Token(std::string_view header, std::string_view payload,
                           const RSAKey* key = signer_) {
    std::string signed_text = B64(header) + "." + B64(payload);
    return signed_text + "." + SignRS256(*key, signed_text);
  }
  Result<IDTokenClaims> Verify(std::string_view token, std::string_view issuer = kIssuer,
                               Time now = FromUnixSeconds(kNow)) const {
    return VerifyIDToken(token, keys_, IDTokenCheck{issuer, kClient, kNonce, now});
  }

  static inline RSAKey* signer_ = nullptr;
  static inline RSAKey* second_ = nullptr;
  static inline RSAKey* stranger_ = nullptr;
  KeySet keys_;
};

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";

TEST_F(IDTokenTest, GoodTokenGivesItsClaims) {
  auto got = Verify(Token(kHeader, Payload()));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Subject, "110169484474386276334");
  EXPECT_EQ(got->Email, "ada@example.com");
  EXPECT_TRUE(got->EmailVerified);
}

TEST_F(IDTokenTest, KeySetKeepsOnlyUsableRSAKeys) {
  EXPECT_EQ(keys_.Size(), 2u);
  // One "=" after an otherwise good modulus is enough to drop the key. The set as a whole still
  // parses, and ends up empty.
  auto bad = KeySet::Parse(
      fmt::format(R"({{"keys":[{{"kty":"RSA","kid":"p","n":"{}=","e":"AQAB"}}]}})", signer_->n));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Size(), 0u);
  EXPECT_FALSE(KeySet::Parse("[]").has_value());
  EXPECT_FALSE(KeySet::Parse(R"({"keys":{}})").has_value());
}

TEST_F(IDTokenTest, AcceptedVariants) {
  struct Case {
    std::string name;
    std::string token;
    std::string issuer = std::string(kIssuer);
    std::int64_t now = kNow;
  };
  const std::string google_payload =
      fmt::format(R"({{"iss":"accounts.google.com","aud":"{}","exp":{},"nonce":"{}","sub":"7"}})",
                  kClient, kNow + 60, kNonce);
  // Several cases sit exactly on a limit. At kNow - 310 the not-before of kNow - 10, less the 300
  // seconds of leeway, equals the current time and still passes; at kNow + 3600 the expiry equals
  // it too. The case without a key id is signed by the second key, so it passes only if the search
  // goes on after "k1" fails.
  const Case cases[] = {
      {"audience list",
       Token(kHeader, fmt::format(R"({{"iss":"{}","aud":["other","{}"],"exp":{},"nonce":"{}"}})",
                                  kIssuer, kClient, kNow + 1, kNonce))},
      {"expiry exactly now", Token(kHeader, Payload()), std::string(kIssuer), kNow + 3600},
      {"not-before 5 minutes ahead", Token(kHeader, Payload()), std::string(kIssuer), kNow - 310},
      {"second key of the set", Token(R"({"alg":"RS256","kid":"k2"})", Payload(), second_)},
      {"no key id: every key is tried", Token(R"({"alg":"RS256"})", Payload(), second_)},
      {"bare Google issuer", Token(kHeader, google_payload), std::string(kGoogleIssuer)},
      {"full Google issuer",
       Token(kHeader, fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"nonce":"{}"}})",
                                  kGoogleIssuer, kClient, kNow + 60, kNonce)),
       std::string(kGoogleIssuer)},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.token, c.issuer, FromUnixSeconds(c.now));
    EXPECT_THAT(got, IsOk()) << c.name;
  }
}

TEST_F(IDTokenTest, RefusedTokens) {
  const std::string good = Token(kHeader, Payload());
  const std::string signed_text = good.substr(0, good.rfind('.'));
  // An HMAC "signature" keyed with the public key's bytes: the classic algorithm confusion.
  const std::string hs_signed = B64(R"({"alg":"HS256","kid":"k1"})") + "." + B64(Payload());
  // The MAC is correct for its own algorithm, keyed with the modulus in its base64url text form.
  // The refusal must come from the `alg` check, before a key is used.
  const std::string hs256 =
      hs_signed + "." + enc::Base64URL(crypto::HmacSha256(AsBytes(signer_->n), AsBytes(hs_signed)));
  // Inserts before the closing brace, so `member` starts with a comma. It adds a claim without
  // touching the existing one, which is how a repeated name is made.
  auto with = [](std::string_view member) {
    std::string p = Payload();
    p.insert(p.size() - 1, member);
    return p;
  };
  // Changes the first occurrence only. `from` has to be present: otherwise find gives npos and
  // std::string::replace throws, so a stale pattern cannot pass unnoticed.
  auto replace = [](std::string p, std::string_view from, std::string_view to) {
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  struct Case {
    std::string name;
    std::string token;
    std::string why;
    std::string issuer = std::string(kIssuer);
  };
  // The expected text shows which check refused, so each token must get past the checks that come
  // before it. "alg none" ends in a dot to have three parts, the last one empty, and thus reaches
  // the algorithm check. For the leeway, kNow + 301 less 300 is one second ahead of the clock and
  // refused. "key id of the other key" has a signature that "k1" would verify, proving that a
  // named key is the only one tried.
  const Case cases[] = {
      {"two parts", signed_text, "three parts"},
      {"four parts", good + ".x", "three parts"},
      {"padded signature", good + "=", "base64url"},
      {"standard alphabet", replace(good, good.substr(0, 1), "+"), "base64url"},
      {"alg none", B64(R"({"alg":"none"})") + "." + B64(Payload()) + ".", "RS256"},
      {"alg HS256", hs256, "RS256"},
      {"alg missing", Token(R"({"kid":"k1"})", Payload()), "RS256"},
      {"alg in lower case", Token(R"({"alg":"rs256","kid":"k1"})", Payload()), "RS256"},
      {"critical header", Token(R"({"alg":"RS256","kid":"k1","crit":["exp"]})", Payload()),
       "critical"},
      {"repeated header name", Token(R"({"alg":"RS256","kid":"k1","alg":"RS256"})", Payload()),
       "header"},
      {"right key id, other key", Token(kHeader, Payload(), stranger_), "signature"},
      {"key id of the other key", Token(R"({"alg":"RS256","kid":"k2"})", Payload()), "signature"},
      {"unknown key id", Token(R"({"alg":"RS256","kid":"k9"})", Payload(), stranger_),
       "unknown key"},
      {"no key id, foreign key", Token(R"({"alg":"RS256"})", Payload(), stranger_), "signature"},
      {"payload changed after signing",
       B64(kHeader) + "." + B64(replace(Payload(), "ada@", "eve@")) + good.substr(good.rfind('.')),
       "signature"},
      {"repeated claim", Token(kHeader, with(R"(,"sub":"1")")), "payload"},
      {"payload not an object", Token(kHeader, "[1]"), "payload"},
      {"wrong issuer", Token(kHeader, replace(Payload(), kIssuer, "https://evil.test")), "issuer"},
      {"issuer with trailing slash",
       Token(kHeader, replace(Payload(), kIssuer, std::string(kIssuer) + "/")), "issuer"},
      {"bare Google issuer elsewhere",
       Token(kHeader, replace(Payload(), kIssuer, "accounts.google.com")), "issuer"},
      {"wrong audience", Token(kHeader, replace(Payload(), kClient, "client-2")), "audience"},
      {"audience list without us",
       Token(kHeader, replace(Payload(), R"("aud":"client-1")", R"("aud":["a","b"])")), "audience"},
      {"audience list with a number",
       Token(kHeader, replace(Payload(), R"("aud":"client-1")", R"("aud":["client-1",1])")),
       "audience"},
      {"expired",
       Token(kHeader, replace(Payload(), std::to_string(kNow + 3600), std::to_string(kNow - 1))),
       "expired"},
      {"no expiry",
       Token(kHeader, replace(Payload(), fmt::format(R"("exp":{},)", kNow + 3600), "")), "expiry"},
      {"expiry as text",
       Token(kHeader,
             replace(Payload(), std::to_string(kNow + 3600), fmt::format(R"("{}")", kNow + 3600))),
       "expiry"},
      {"not before, beyond the leeway",
       Token(kHeader, replace(Payload(), std::to_string(kNow - 10), std::to_string(kNow + 301))),
       "not yet"},
      {"wrong nonce", Token(kHeader, replace(Payload(), kNonce, "other")), "nonce"},
      {"nonce differing in case",
       Token(kHeader, replace(Payload(), kNonce, "zk3Jq9b6nO0cI2xQy8tVw1sPeR4aL7dHm5uKfXgCzTo")),
       "nonce"},
      {"no nonce", Token(kHeader, replace(Payload(), fmt::format(R"("nonce":"{}",)", kNonce), "")),
       "nonce"},
      {"subject a number", Token(kHeader, replace(Payload(), R"("110169484474386276334")", "5")),
       "subject"},
      {"email_verified a text",
       Token(kHeader, replace(Payload(), R"("email_verified":true)", R"("email_verified":"true")")),
       "email_verified"},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.token, c.issuer);
    // ASSERT rather than EXPECT, because the next line reads the error, which an accepted token
    // does not have.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.why)) << c.name;
  }
}

TEST_F(IDTokenTest, EmailClaimsMatchWithoutCaseAndMayBeAbsent) {
  // This payload also leaves out `nbf`, which is optional, unlike `exp`.
  auto missing = Verify(
      Token(kHeader, fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"nonce":"{}","sub":"9"}})",
                                 kIssuer, kClient, kNow + 1, kNonce)));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Email, "");
  EXPECT_FALSE(missing->EmailVerified);

  auto folded =
      Verify(Token(kHeader, fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"nonce":"{}",)"
                                        R"("EMAIL":"b@example.com","Email_Verified":false}})",
                                        kIssuer, kClient, kNow + 1, kNonce)));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Email, "b@example.com");
  EXPECT_FALSE(folded->EmailVerified);
  // A token without `sub` still verifies; the empty Subject is left for the caller to judge.
  EXPECT_EQ(folded->Subject, "");
}

}  // namespace
}  // namespace brimoth::auth
