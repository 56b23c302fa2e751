/*
 * Makes Ed25519 keys and signatures with OpenSSL. Generate and FromNumber both produce a 32-byte
 * seed for FromSeed, which builds the private key, and the constructor then reads the public half
 * once and keeps it raw and as text. Copies of a key share one private key. Failures caught here
 * abort the program, so callers have no errors to handle.
 */
#include "src/trust/testing/keys.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "src/base/clock.hpp"
#include "src/base/crypto.hpp"
#include "src/base/timefmt.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::trust::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "trust testing: %s\n", what);
  std::abort();
}

}  // namespace

struct TestKey::Impl {
  EVP_PKEY* pkey = nullptr;
  // Freeing null is allowed, so this also holds for an Impl whose key was never built.
  ~Impl() { EVP_PKEY_free(pkey); }
};

TestKey::TestKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {
  std::size_t len = public_raw_.size();
  if (EVP_PKEY_get_raw_public_key(impl_->pkey, public_raw_.data(), &len) != 1 || len != 32) {
    Die("cannot read public key");
  }
  public_text_ = sig::Encode(public_raw_);
}

TestKey TestKey::FromSeed(BytesView seed) {
  if (seed.size() != 32) Die("seed must be 32 bytes");
  auto impl = std::make_shared<Impl>();
  impl->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (impl->pkey == nullptr) Die("cannot build private key");
  return TestKey(std::move(impl));
}

TestKey TestKey::Generate() {
  Bytes seed = crypto::RandomBytes(32);
  return FromSeed(seed);
}

TestKey TestKey::FromNumber(std::uint32_t n) {
  // Changing this label would change the keys, and with them the ids and signatures that fixtures
  // rely on.
  std::string label = "brimoth test key " + std::to_string(n);
  crypto::Digest seed = crypto::Sha256(label);
  return FromSeed(seed);
}

std::string TestKey::DeviceID() const {
  auto id = sig::DeviceID(public_text_);
  if (!id) Die("cannot derive device id");
  return *id;
}

std::string TestKey::NodeID() const {
  auto id = sig::NodeID(public_text_);
  if (!id) Die("cannot derive node id");
  return *id;
}

Bytes TestKey::SignRaw(BytesView message) const {
  Bytes out(64);
  std::size_t len = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; for the same reason the message is
  // signed in one call.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->pkey) != 1 ||
      EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    EVP_MD_CTX_free(ctx);
    Die("signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string TestKey::Sign(std::string_view purpose, std::string_view payload) const {
  auto framed = sig::SigningBytes(purpose, payload);
  if (!framed) Die("payload cannot be framed");
  return sig::Encode(SignRaw(AsBytes(*framed)));
}

const TestKey& Root() {
  // Built on first use, so it does not depend on the order in which statics are initialized.
  static const TestKey k = TestKey::FromNumber(1);
  return k;
}

const TestKey& Recovery() {
  static const TestKey k = TestKey::FromNumber(2);
  return k;
}

NodeAuth SignNodeAuth(const TestKey& node, std::string_view nonce, std::int64_t ts_ms) {
  NodeAuth out{.node_id = node.NodeID(),
               .ts = std::to_string(ts_ms),
               .nonce = std::string(nonce),
               .sig = {}};
  // The header carries milliseconds but the signature covers the same instant as RFC 3339 text.
  // The nonce goes in unescaped, so it must not contain quotes, backslashes or control characters.
  const std::string payload = "{\"node_id\":\"" + out.node_id + "\",\"nonce\":\"" + out.nonce +
                              "\",\"ts\":\"" + FormatRFC3339(FromUnixMillis(ts_ms)) + "\"}";
  out.sig = node.Sign("node-auth", payload);
  return out;
}

}  // namespace brimoth::trust::testing
