// Test-only Ed25519 keys that can sign. The server itself never signs; this exists so that
// tests can produce the signatures the console and the node agent would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/bytes.hpp"

namespace brimoth::trust::testing {

class TestKey {
 public:
  // A fresh random key.
  static TestKey Generate();
  // A key from a 32-byte seed; the same seed always gives the same key.
  static TestKey FromSeed(BytesView seed);
  // A key from a small number, for readable deterministic fixtures.
  static TestKey FromNumber(std::uint32_t n);

  // The public key as unpadded base64url text, and as raw bytes.
  const std::string& Public() const { return public_text_; }
  BytesView PublicRaw() const { return public_raw_; }

  // The ids derived from the public key.
  std::string DeviceID() const;
  std::string NodeID() const;

  // The 64-byte Ed25519 signature of `message`.
  Bytes SignRaw(BytesView message) const;
  // The signature, as unpadded base64url text, of the signing framing of `payload` for
  // `purpose`; aborts if the payload cannot be framed (a broken fixture).
  std::string Sign(std::string_view purpose, std::string_view payload) const;

 private:
  struct Impl;
  explicit TestKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  std::string public_text_;
  std::array<std::uint8_t, 32> public_raw_{};
};

// The fixed keys of the chains the tests build: the genesis signer (FromNumber(1)) and its
// recovery key (FromNumber(2)). Fixed, so a failure is reproducible and the ids, hashes and
// signatures a test expects stay the same.
const TestKey& Root();
const TestKey& Recovery();

// The proof a node agent sends with a request, as header values: its id, the time in Unix
// milliseconds, a nonce, and the node's "node-auth" signature over the three.
struct NodeAuth {
  std::string node_id, ts, nonce, sig;
};
NodeAuth SignNodeAuth(const TestKey& node, std::string_view nonce, std::int64_t ts_ms);

}  // namespace brimoth::trust::testing
