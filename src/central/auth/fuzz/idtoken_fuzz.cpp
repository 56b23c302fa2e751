// ID tokens and key sets on arbitrary text, verified against a fixed key set of one RSA key
// ("k1"). The first byte of an input says what the rest is:
//   0  a key set's text: parsed, and asked to verify a token that "k1" signed;
//   1  a token: whatever is accepted must carry a signature that "k1" made over its first two
//      parts, checked here apart from the verifier;
//   2  a token's header and payload on two lines, which this target signs with "k1", so that
//      the claim rules are reached: an accepted token's claims are checked here again, on the
//      payload as the JSON library reads it.
// No crash, and a token not signed by the set is never accepted.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/encoding.hpp"
#include "src/base/fuzz/check.hpp"
#include "src/central/auth/idtoken.hpp"

namespace {

using namespace brimoth;
using brimoth::fuzz::Check;
namespace json = boost::json;

// A key for this target alone: it signs nothing but fuzz inputs.
constexpr const char* kSignerPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDQdLUq0c1dgGQj\n"
    "yGWSLAeck8+QGOWnujTOkFmCwWyPqw8AXRMX/Z4k76uEFe/ZiPSVkNIGBO0KTaLo\n"
    "Kj5N/xHg4IsAI/RvNeehe4I9GLbhjYbDMmH7ATZV2rnpVRFkXCXtYlWcdRGrrxJS\n"
    "O2a4fg9C9SMhQ5wK2ozQXg4RXDfindJyqeJ3VD3O5fCQstwSj0JcHg8Gz3T1h4jT\n"
    "uauGczF3wZ7Lfa4XoYUQ73iFIeyBDWTWYz8ZEIE20C12s5luOYr51W6ff4cIC31L\n"
    "McyWfFrhlzRK+mH8dAyoSlQXRsbp7zp5elS8pqZ/ZZgGBvo/cfXpodSZxEjdyrlc\n"
    "oIM1TofPAgMBAAECggEAY4rvvmhcgKNgboPyGOiko90jt4RkGoG9WMyuqdVy4XJG\n"
    "oh5QEVs/axT2Gwectw0C+u8ik9RDW3GyctpFUVqV74RabDE/NuIPX9oKWeGU50V9\n"
    "jnXfOw0bpMjjkWxZd0rXo7Ga/zEaRJlADvultEEiSY+k/Gv8NmSh7JiVcC3Q1Ao7\n"
    "Eik/dX0B9lXm1NpdrSAETEruFM+WSiIfE58CQSaDiVbIsqUUJZGYwvfT9KKhvozW\n"
    "i2M2XLev8C8QBFQ90kbYoFVSw4+C92GuQxVNAcEip337WoxTqcatyfnkPiF2Ddvc\n"
    "k6MTH6t8NwAkXvkHUWMUhqssaLp3BzW1y1Y5I8N+jQKBgQD6Kwy1KEvA/HM9isau\n"
    "8zaM55rb7ILpfq1RlTsTstqQBqLNDkQZN/0+kPhOa9HYM/L0NTtaEdF0RVW+4UL7\n"
    "elucB02qCkHMsF22N5z1p5pFEt57ZDC8HBrHFaxpBtTg/MDkK3riJQMZKgzUHEKB\n"
    "NLsZKgtYF3xGCU7meuREqd0c1QKBgQDVULpjGVwZzJzXffKJOer/gcdbbsTyWxC8\n"
    "ADsmNTgkDwSeQArxyCeYiZawaHd72OzFDeuY30tZGdjUHKBE1Z+vBtVv4yRXPMw/\n"
    "TzOT3CuG2vU3Ha/Xlf9A4VL/w4ae8wbABzwXudSsqcp9cuyCBStGHCkIM3vH3t7V\n"
    "5VBgtHHUEwKBgQCQ0yNELNPOIVfFpPVoirxlzh7EeqM+8Wr889uDh+Mnxe+xrjSW\n"
    "NOeStPJK0/hjpY9c+QQnHHGZUhpVqqrQUwF9zmyTp+R3zxIxTvi67hBNNKM/47yi\n"
    "6dJGtrFdC+tpZGl2rgUxriOhCcrrcIC/s/sskj6G/PGgyfq3SyWi6oNrEQKBgEau\n"
    "CAQb/ANkY7eXOMy1TyM4CilGi6VN/T59yRuA2MhB3aLdz4KLcms9c5uiEa0MlG86\n"
    "jIzLt/ie8tRdY9FLAy0IU6JOHdV2BKsZgBqHAjkdxdBsWr5RKhGCV3D9hVaXae4o\n"
    "t4WZAlnvrHNip/Dw64TAgewAuwvf0fAHmllgkLLXAoGBAMSs5jZHEz9LQWo2APHW\n"
    "PNOXlkiFGpUEHQeUxlhkukwvr4cTZ1Vj+gcVn7bw/UEnbO1vS/wISAYBtJ9NaGnf\n"
    "PllCTDvZH4LVAQZHL7L+mKFf/LyxClUw6syHcvrFuTzj+aMlpQda22Eq8UxwsHjm\n"
    "hnu7ftutCAkUO0m+NhdXWbnC\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kClient = "client-1";
constexpr std::string_view kNonce = "n-0S6_WzA2Mj";
constexpr std::int64_t kNow = 1'800'000'000;

struct Fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::string jwks;
  auth::KeySet keys;
  std::string signed_token;  // a good token of "k1"
};

std::string Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "fixture key has no such parameter");
  Bytes raw(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, raw.data());
  BN_free(bn);
  return enc::Base64URL(raw);
}

Bytes Sign(EVP_PKEY* key, std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  Check(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, p, text.size()) == 1,
        "fixture cannot sign");
  Bytes sig(len);
  Check(EVP_DigestSign(md.get(), sig.data(), &len, p, text.size()) == 1, "fixture cannot sign");
  sig.resize(len);
  return sig;
}

bool SignedBy(EVP_PKEY* key, std::string_view text, BytesView sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

std::string B64(std::string_view s) { return enc::Base64URL(AsBytes(s)); }

std::string Token(EVP_PKEY* key, std::string_view header, std::string_view payload) {
  std::string text = B64(header) + "." + B64(payload);
  return text + "." + enc::Base64URL(Sign(key, text));
}

const Fixture& Fix() {
  static const Fixture* f = [] {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kSignerPEM, -1), BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    Check(key != nullptr, "fixture key does not load");
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k1","n":")" +
                       Param(key, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
                       Param(key, OSSL_PKEY_PARAM_RSA_E) + R"("}]})";
    auto keys = auth::KeySet::Parse(jwks);
    Check(keys.has_value() && keys->Size() == 1, "fixture key set does not parse");
    std::string token = Token(
        key, R"({"alg":"RS256","kid":"k1"})",
        R"({"iss":"https://issuer.test","aud":"client-1","exp":1800003600,"nonce":"n-0S6_WzA2Mj","sub":"s"})");
    return new Fixture{owned, jwks, std::move(*keys), std::move(token)};
  }();
  return *f;
}

auth::IDTokenCheck Rules() { return {kIssuer, kClient, kNonce, FromUnixSeconds(kNow)}; }

// An accepted token's claims, read again from its payload with the JSON library.
void CheckClaims(std::string_view token, const auth::IDTokenClaims& claims) {
  const std::size_t a = token.find('.'), b = token.find('.', a + 1);
  auto payload = enc::DecodeBase64URL(token.substr(a + 1, b - a - 1));
  Check(payload.has_value(), "accepted payload does not decode");
  json::error_code ec;
  json::value v = json::parse(AsText(*payload), ec);
  Check(!ec && v.is_object(), "accepted payload is not an object");
  const json::object& o = v.as_object();
  const json::value* iss = o.if_contains("iss");
  Check(iss && iss->is_string() && iss->as_string() == kIssuer, "accepted the wrong issuer");
  const json::value* nonce = o.if_contains("nonce");
  Check(nonce && nonce->is_string() && nonce->as_string() == kNonce, "accepted the wrong nonce");
  const json::value* aud = o.if_contains("aud");
  bool audience = aud && aud->is_string() && aud->as_string() == kClient;
  if (aud && aud->is_array()) {
    for (const auto& x : aud->as_array())
      audience = audience || (x.is_string() && x.as_string() == kClient);
  }
  Check(audience, "accepted the wrong audience");
  const json::value* exp = o.if_contains("exp");
  Check(exp && exp->is_number() && exp->to_number<double>() >= static_cast<double>(kNow),
        "accepted an expired token");
  const json::value* sub = o.if_contains("sub");
  Check(sub ? sub->is_string() && sub->as_string() == claims.Subject : claims.Subject.empty(),
        "subject differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = Fix();
  const std::string_view in = brimoth::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto keys = auth::KeySet::Parse(in);
      if (keys) (void)auth::VerifyIDToken(f.signed_token, *keys, Rules());  // any answer
      break;
    }
    case 1: {
      auto claims = auth::VerifyIDToken(in, f.keys, Rules());
      if (!claims) break;
      const std::size_t a = in.find('.'), b = in.find('.', a + 1);
      Check(a != std::string_view::npos && b != std::string_view::npos,
            "accepted a malformed token");
      auto sig = enc::DecodeBase64URL(in.substr(b + 1));
      Check(sig && SignedBy(f.key.get(), in.substr(0, b), *sig),
            "accepted a token not signed by the set");
      CheckClaims(in, *claims);
      break;
    }
    case 2: {
      const std::size_t nl = in.find('\n');
      if (nl == std::string_view::npos) break;
      const std::string token = Token(f.key.get(), in.substr(0, nl), in.substr(nl + 1));
      auto claims = auth::VerifyIDToken(token, f.keys, Rules());
      if (claims) CheckClaims(token, *claims);
      break;
    }
  }
  return 0;
}
