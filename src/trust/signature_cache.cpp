#include "src/trust/signature_cache.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brimoth::trust {

namespace {

constexpr std::size_t kKeyObjectLimit = 4096;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool IsZero(const crypto::Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

struct NoValue {};

// Open addressing over digests, which are uniformly distributed already. The all-zero digest
// marks an empty slot and is never stored.
template <class Value>
class DigestTable {
 public:
  const Value* Find(const crypto::Digest& d) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Load64(d.data()) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == d) return &slots_[i].value;
      if (IsZero(slots_[i].key)) return nullptr;
    }
  }

  void Insert(const crypto::Digest& d, const Value& v) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    if (InsertSlot(slots_, d, v)) ++count_;
  }

  std::size_t size() const { return count_; }

 private:
  struct Slot {
    crypto::Digest key{};
    [[no_unique_address]] Value value{};
  };

  static bool InsertSlot(std::vector<Slot>& slots, const crypto::Digest& d, const Value& v) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = Load64(d.data()) & mask;; i = (i + 1) & mask) {
      if (slots[i].key == d) return false;
      if (IsZero(slots[i].key)) {
        slots[i] = Slot{d, v};
        return true;
      }
    }
  }

  void Grow() {
    std::vector<Slot> bigger(std::max<std::size_t>(64, slots_.size() * 2));
    for (const Slot& s : slots_) {
      if (!IsZero(s.key)) InsertSlot(bigger, s.key, s.value);
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Two generations: when the current one is full it becomes the previous one and the oldest is
// dropped, so the memory stays bounded while recently used items survive (a hit in the previous
// generation is copied forward).
template <class Value>
struct Generations {
  DigestTable<Value> current;
  DigestTable<Value> previous;

  std::optional<Value> Find(const crypto::Digest& d, std::size_t limit) {
    if (const Value* v = current.Find(d)) return *v;
    if (const Value* v = previous.Find(d)) {
      Value copy = *v;
      if (current.size() < limit) current.Insert(d, copy);
      return copy;
    }
    return std::nullopt;
  }

  void Insert(const crypto::Digest& d, const Value& v, std::size_t limit) {
    if (IsZero(d)) return;
    if (current.size() >= limit) {
      previous = std::move(current);
      current = DigestTable<Value>();
    }
    current.Insert(d, v);
  }
};

}  // namespace

// Each on cache lines of its own: replays on several threads at once meet in a shard only when
// they look up the same slice of digests.
struct alignas(64) SignatureCache::Shard {
  Mutex mu;
  Generations<NoValue> checks BRIMOTH_GUARDED_BY(mu);
  Generations<crypto::Digest> entries BRIMOTH_GUARDED_BY(mu);
  Stats counts BRIMOTH_GUARDED_BY(mu);
};

std::size_t SignatureCache::ArrayHash::operator()(const std::array<std::uint8_t, 32>& a) const {
  return static_cast<std::size_t>(Load64(a.data()) ^ Load64(a.data() + 8));
}

SignatureCache::SignatureCache(std::size_t capacity)
    : per_shard_(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards)),
      shards_(new Shard[kShards]) {}

SignatureCache::~SignatureCache() = default;

crypto::Digest SignatureCache::CheckID(std::uint8_t tag, BytesView key, BytesView signature,
                                       const crypto::Digest& message_digest) {
  std::array<std::uint8_t, 1 + crypto::kEd25519PublicKeySize + crypto::kEd25519SignatureSize +
                               sizeof(crypto::Digest)>
      buf;
  buf[0] = tag;
  std::uint8_t* at = buf.data() + 1;
  std::memcpy(at, key.data(), key.size());
  at += key.size();
  std::memcpy(at, signature.data(), signature.size());
  at += signature.size();
  std::memcpy(at, message_digest.data(), message_digest.size());
  return crypto::Sha256(BytesView(buf));
}

bool SignatureCache::Known(const crypto::Digest& id) {
  Shard& shard = shards_[id[31] % kShards];
  MutexLock lock(shard.mu);
  const bool found = shard.checks.Find(id, per_shard_).has_value();
  ++(found ? shard.counts.hits : shard.counts.misses);
  return found;
}

bool SignatureCache::VerifyAndRemember(const crypto::Digest& id, BytesView key, BytesView signature,
                                       BytesView message) {
  auto key_object = KeyObject(key);
  if (!key_object || !key_object->Verify(message, signature)) return false;
  Shard& shard = shards_[id[31] % kShards];
  MutexLock lock(shard.mu);
  shard.checks.Insert(id, NoValue{}, per_shard_);
  return true;
}

bool SignatureCache::Verify(BytesView key, BytesView signature, BytesView message) {
  if (!Shaped(key, signature)) return false;
  const crypto::Digest id = CheckID(kMessageCheck, key, signature, crypto::Sha256(message));
  if (Known(id)) return true;
  return VerifyAndRemember(id, key, signature, message);
}

std::optional<crypto::Digest> SignatureCache::EntryHash(const crypto::Digest& text_digest) {
  Shard& shard = shards_[text_digest[31] % kShards];
  MutexLock lock(shard.mu);
  std::optional<crypto::Digest> found = shard.entries.Find(text_digest, per_shard_);
  ++(found ? shard.counts.entry_hits : shard.counts.entry_misses);
  return found;
}

void SignatureCache::RememberEntryHash(const crypto::Digest& text_digest,
                                       const crypto::Digest& entry_hash) {
  Shard& shard = shards_[text_digest[31] % kShards];
  MutexLock lock(shard.mu);
  shard.entries.Insert(text_digest, entry_hash, per_shard_);
}

std::shared_ptr<const crypto::Ed25519PublicKey> SignatureCache::KeyObject(BytesView raw) {
  std::array<std::uint8_t, 32> k;
  std::copy(raw.begin(), raw.end(), k.begin());
  {
    MutexLock lock(keys_mu_);
    auto it = keys_.find(k);
    if (it != keys_.end()) return it->second;
  }
  auto parsed = crypto::Ed25519PublicKey::FromRaw(raw);
  if (!parsed) return nullptr;
  auto object = std::make_shared<const crypto::Ed25519PublicKey>(std::move(*parsed));
  MutexLock lock(keys_mu_);
  if (keys_.size() >= kKeyObjectLimit) keys_.clear();
  keys_.emplace(k, object);
  return object;
}

SignatureCache::Stats SignatureCache::GetStats() const {
  Stats total;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    MutexLock lock(shard.mu);
    total.hits += shard.counts.hits;
    total.misses += shard.counts.misses;
    total.entry_hits += shard.counts.entry_hits;
    total.entry_misses += shard.counts.entry_misses;
  }
  return total;
}

void SignatureCache::Clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    MutexLock lock(shards_[i].mu);
    shards_[i].checks = {};
    shards_[i].entries = {};
  }
  MutexLock lock(keys_mu_);
  keys_.clear();
}

SignatureCache& DefaultSignatureCache() {
  static SignatureCache* cache = new SignatureCache();  // never destroyed: outlives every user
  return *cache;
}

}  // namespace brimoth::trust
