// Cryptographic primitives over OpenSSL 3: SHA-256, HMAC-SHA-256, secure random bytes,
// Ed25519 verification and constant-time comparison. The server never signs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"

namespace brimoth::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(BytesView data);
inline Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

// Incremental SHA-256 for data that arrives in parts.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(BytesView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest HmacSha256(BytesView key, BytesView message);

// Fills `out` from the operating system's secure random source; aborts the process if the
// source fails, since no caller could go on safely without randomness.
void RandomBytes(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t n);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(BytesView a, BytesView b);

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// A parsed Ed25519 public key, reusable across verifications and threads.
class Ed25519PublicKey {
 public:
  // Fails only when the bytes are not 32 long or OpenSSL refuses them.
  static Result<Ed25519PublicKey> FromRaw(BytesView raw);

  // Pure Ed25519 (RFC 8032, no pre-hash, no context), OpenSSL's rule: cofactorless equation,
  // scalar below the group order.
  bool Verify(BytesView message, BytesView signature) const;

 private:
  struct Key;
  explicit Ed25519PublicKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// One-shot verification; false for a malformed key or signature as well.
bool Ed25519Verify(BytesView public_key, BytesView message, BytesView signature);

}  // namespace brimoth::crypto
