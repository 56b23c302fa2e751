// Sign-in hot paths: the per-address start bucket on a known address against a full table that
// every call must make room in, and the Google callback's key-set read and ID-token check.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/central/auth/idtoken.hpp"
#include "src/central/auth/signin.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

// The benchmarks take this fixed instant as the current time in place of the real clock. The ID
// token expires 3600 seconds after it, so the token stays valid whenever the benchmark runs.
const Time kT0 = FromUnixSeconds(1'800'000'000);

void BM_StartBucketsKnownAddress(benchmark::State& state) {
  StartBuckets b;
  Time now = kT0;
  for (auto _ : state) {
    now += 2s;  // one token back per call, so every call takes the admitting path
    benchmark::DoNotOptimize(b.Allow("198.51.100.23", now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartBucketsKnownAddress);

void BM_StartBucketsFullTableNewAddress(benchmark::State& state) {
  // 10,000 fresh buckets: each new address drops the least recently seen one.
  StartBuckets b;
  // Rendered before the loop, so formatting an address is not part of the measured time.
  std::vector<std::string> addrs;
  for (int i = 0; i < 20000; ++i) addrs.push_back(fmt::format("2001:db8::{:x}", i));
  for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(b.Allow(addrs[i], kT0));
  std::size_t i = 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Allow(addrs[i], kT0));
    // Wraps from 19999 to 0. By then the 10,000 addresses of the other half have passed through
    // the table, so address 0 counts as new again.
    i = i + 1 == addrs.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartBucketsFullTableNewAddress);

std::string B64(std::string_view s) { return enc::Base64URL(AsBytes(s)); }

// Gives the number as base64url of its shortest big-endian bytes, the form a JWK's "n" and "e"
// take. The exponent 65537 is the bytes 01 00 01 and comes out as "AQAB". OpenSSL allocates `bn`
// here, so it is freed here.
std::string Param(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  Bytes raw(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, raw.data());
  BN_free(bn);
  return enc::Base64URL(raw);
}

struct Fixture {
  std::string jwks, token;
  Fixture() {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    jwks = fmt::format(R"({{"keys":[{{"kty":"RSA","kid":"k1","n":"{}","e":"{}"}}]}})",
                       Param(k, OSSL_PKEY_PARAM_RSA_N), Param(k, OSSL_PKEY_PARAM_RSA_E));
    // The signature covers the encoded header and payload with the dot between them, so this exact
    // text is both signed and placed in the token.
    const std::string text =
        B64(R"({"alg":"RS256","kid":"k1"})") + "." +
        B64(fmt::format(R"({{"iss":"https://issuer.test","aud":"c","exp":{},"nonce":"n",)"
                        R"("sub":"1","email":"a@example.com","email_verified":true}})",
                        UnixSeconds(kT0) + 3600));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k);
    // With a null buffer this call only reports the signature's size, 256 bytes for a 2048-bit
    // key; the second call signs.
    EVP_DigestSign(md, nullptr, &len, AsBytes(text).data(), text.size());
    Bytes sig(len);
    EVP_DigestSign(md, sig.data(), &len, AsBytes(text).data(), text.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    token = text + "." + enc::Base64URL(sig);
  }
};
const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_KeySetParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeySet::Parse(F().jwks));
}
BENCHMARK(BM_KeySetParse);

void BM_VerifyIDToken(benchmark::State& state) {
  // Parsed once outside the loop, which leaves only the token check in the measurement.
  auto keys = KeySet::Parse(F().jwks);
  const IDTokenCheck check{"https://issuer.test", "c", "n", kT0};
  for (auto _ : state) {
    auto claims = VerifyIDToken(F().token, *keys, check);
    // A refused token would time a rejection instead of the full check, so the run is marked as
    // failed.
    if (!claims) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyIDToken);

}  // namespace
}  // namespace brimoth::auth

BENCHMARK_MAIN();
