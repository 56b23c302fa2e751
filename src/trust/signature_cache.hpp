// Remembers successful Ed25519 checks. Every trust decision replays a whole chain, and nearly
// all of that cost is signature verification; since the outcome depends only on the key, the
// signature and the signed bytes, a success can be remembered without changing any answer.
// Failures are never remembered. Parsed key objects are reused as well.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/crypto.hpp"

namespace brimoth::trust {

class SignatureCache {
 public:
  // Remembers at least `capacity` recent successes (and at most twice as many).
  explicit SignatureCache(std::size_t capacity = kDefaultCapacity);
  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 17;

  // Pure Ed25519 verification of `signature` over `message` with the 32-byte `key`.
  bool Verify(BytesView key, BytesView signature, BytesView message);

  // The same for a buffer laid out as key (32 bytes), signature (64 bytes), message; this
  // avoids one copy for callers that can leave that room in front of their message.
  bool VerifyPacked(BytesView packed);

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  Stats GetStats() const;

  // Forgets every remembered check and key object.
  void Clear();

 private:
  struct Shard;
  static constexpr std::size_t kShards = 16;

  std::shared_ptr<const crypto::Ed25519PublicKey> KeyObject(BytesView raw);

  std::size_t per_shard_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};

  struct ArrayHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& a) const;
  };
  std::mutex keys_mu_;
  std::unordered_map<std::array<std::uint8_t, 32>, std::shared_ptr<const crypto::Ed25519PublicKey>,
                     ArrayHash>
      keys_;
};

// The process's shared cache, used by chains built without an explicit one.
SignatureCache& DefaultSignatureCache();

}  // namespace brimoth::trust
