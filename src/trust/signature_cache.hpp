// Remembers what a chain replay learns from bytes alone. Every trust decision replays a whole
// chain, and nearly all of that cost is signature verification, the rest mostly canonical JSON;
// both results depend only on the bytes they are computed from, so they can be remembered
// without changing any answer:
// - successful Ed25519 checks, keyed by the SHA-256 of (key, signature, signed bytes); failures
//   are never remembered, and parsed key objects are reused;
// - the hash of the canonical form of entry texts the canonicaliser has accepted, keyed by the
//   SHA-256 of the text as given.
// Both stores are bounded and safe to use from several threads; lookups take no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "src/base/bytes.hpp"
#include "src/base/crypto.hpp"
#include "src/base/thread_annotations.hpp"

namespace brimoth::trust {

class SignatureCache {
 public:
  // Each store remembers at least `capacity` recent items (and at most twice as many).
  explicit SignatureCache(std::size_t capacity = kDefaultCapacity);
  ~SignatureCache();
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 17;

  // Pure Ed25519 verification of `signature` over `message` with the 32-byte `key`.
  bool Verify(BytesView key, BytesView signature, BytesView message);

  // The same for the signature of a trust entry known by its hash. The hash of an entry's
  // canonical form fixes the bytes its signature covers (that form without its top-level "sig",
  // behind the fixed framing), so it stands for them in the remembered check. `signed_bytes()`
  // gives those bytes (as a std::string_view that stays valid for the call); it is called only
  // when the check is not remembered.
  template <class SignedBytes>
  bool VerifyEntry(BytesView key, BytesView signature, const crypto::Digest& entry_hash,
                   SignedBytes&& signed_bytes) {
    if (!Shaped(key, signature)) return false;
    const crypto::Digest id = CheckID(kEntryCheck, key, signature, entry_hash);
    if (Known(id)) return true;
    std::string_view message = signed_bytes();
    return VerifyAndRemember(id, key, signature, AsBytes(message));
  }

  // The canonical hash of an entry text, by the SHA-256 of the text as given; only texts that
  // the canonicaliser accepted are ever remembered.
  std::optional<crypto::Digest> EntryHash(const crypto::Digest& text_digest);
  void RememberEntryHash(const crypto::Digest& text_digest, const crypto::Digest& entry_hash);

  struct Stats {
    std::uint64_t hits = 0;  // signature checks
    std::uint64_t misses = 0;
    std::uint64_t entry_hits = 0;  // entry texts
    std::uint64_t entry_misses = 0;
  };
  Stats GetStats() const;

  // Forgets everything remembered.
  void Clear() BRIMOTH_EXCLUDES(keys_mu_);

 private:
  struct Shard;
  static constexpr std::size_t kShards = 16;
  // Tags that keep the two kinds of check apart in the key space.
  static constexpr std::uint8_t kMessageCheck = 0;
  static constexpr std::uint8_t kEntryCheck = 1;

  static bool Shaped(BytesView key, BytesView signature) {
    return key.size() == crypto::kEd25519PublicKeySize &&
           signature.size() == crypto::kEd25519SignatureSize;
  }
  static crypto::Digest CheckID(std::uint8_t tag, BytesView key, BytesView signature,
                                const crypto::Digest& message_digest);
  bool Known(const crypto::Digest& id);
  bool VerifyAndRemember(const crypto::Digest& id, BytesView key, BytesView signature,
                         BytesView message);
  std::shared_ptr<const crypto::Ed25519PublicKey> KeyObject(BytesView raw)
      BRIMOTH_EXCLUDES(keys_mu_);

  // GetStats' counts, in stripes: a counter that every lookup wrote would move its cache line
  // between the threads of replays running side by side.
  struct Tally;
  static constexpr std::size_t kTallies = 16;

  std::size_t per_shard_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Tally[]> tallies_;

  struct ArrayHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& a) const;
  };
  Mutex keys_mu_;
  std::unordered_map<std::array<std::uint8_t, 32>, std::shared_ptr<const crypto::Ed25519PublicKey>,
                     ArrayHash>
      keys_ BRIMOTH_GUARDED_BY(keys_mu_);
};

// The process's shared cache, used by chains built without an explicit one.
SignatureCache& DefaultSignatureCache();

}  // namespace brimoth::trust
