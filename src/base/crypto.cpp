/*
 * Wraps OpenSSL for hashing, message authentication, random bytes, constant-time comparison and
 * Ed25519 signature checks. SHA-256 runs either in one call on a per-thread context or through a
 * hasher that owns its context; both use the same algorithm handle. A SHA-256 or random source
 * failure ends the process, while a bad key or signature comes back as an error or false.
 */
#include "src/base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brimoth::crypto {

namespace {

// The digest algorithm, fetched once: looking it up by name on every call costs more than
// hashing a short text.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = [] {
    // Runs once, on the first call; other threads arriving meanwhile wait for it. The fetched
    // handle is kept until the process ends, and EVP_sha256() stands in if the fetch fails.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// Callers rely on this not returning: going on would hand out a digest that was never filled in.
[[noreturn]] void DigestFailed() {
  std::fputs("fatal: SHA-256 failed\n", stderr);
  std::abort();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Digest Sha256(BytesView data) {
  // One context per thread, reused: hashing is on every hot path (entry hashes, cache keys).
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Digest out;
  unsigned int len = 0;
  // The init step resets the reused context, so nothing from an earlier digest carries over. The
  // chain stops at the first failing step.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), Sha256Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    DigestFailed();
  }
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex2(impl_->ctx, Sha256Algorithm(), nullptr) != 1) {
    DigestFailed();
  }
}
Sha256Hasher::~Sha256Hasher() = default;
void Sha256Hasher::Update(BytesView data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) DigestFailed();
}
// Ends the hash without starting a new one, so call it once and call no Update after it.
Digest Sha256Hasher::Final() {
  Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) DigestFailed();
  return out;
}

Digest HmacSha256(BytesView key, BytesView message) {
  Digest out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &len);
  return out;
}

void RandomBytes(std::span<std::uint8_t> out) {
  // An empty span may have a null data pointer, and there is nothing to fill.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  RandomBytes(std::span<std::uint8_t>(out));
  return out;
}

bool ConstantTimeEqual(BytesView a, BytesView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Ed25519PublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Result<Ed25519PublicKey> Ed25519PublicKey::FromRaw(BytesView raw) {
  static const Error kInvalid = Error::New("crypto: invalid ed25519 public key");
  if (raw.size() != kEd25519PublicKeySize) return Fail(kInvalid);
  // Key owns the OpenSSL handle and frees it with the last copy of the public key that shares it.
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key->pkey == nullptr) return Fail(kInvalid);
  return Ed25519PublicKey(std::move(key));
}

bool Ed25519PublicKey::Verify(BytesView message, BytesView signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  // A context per call keeps the changing state out of the shared key, so threads can verify with
  // one key at once.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // The digest argument is null because Ed25519 does its own hashing, which is also why the
  // message goes in whole. Comparing with 1 matters: OpenSSL can report errors as negative values,
  // which would count as true.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool Ed25519Verify(BytesView public_key, BytesView message, BytesView signature) {
  auto key = Ed25519PublicKey::FromRaw(public_key);
  return key && key->Verify(message, signature);
}

}  // namespace brimoth::crypto
