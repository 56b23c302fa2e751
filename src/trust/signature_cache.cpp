#include "src/trust/signature_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/trust/internal.hpp"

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

// Open addressing over digests, which are uniformly distributed already. The all-zero digest
// marks an empty slot and is never stored.
class DigestSet {
 public:
  bool Contains(const crypto::Digest& d) const {
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Load64(d.data()) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == d) return true;
      if (IsZero(slots_[i])) return false;
    }
  }

  void Insert(const crypto::Digest& d) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    if (InsertSlot(slots_, d)) ++count_;
  }

  std::size_t size() const { return count_; }

 private:
  static bool InsertSlot(std::vector<crypto::Digest>& slots, const crypto::Digest& d) {
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = Load64(d.data()) & mask;; i = (i + 1) & mask) {
      if (slots[i] == d) return false;
      if (IsZero(slots[i])) {
        slots[i] = d;
        return true;
      }
    }
  }

  void Grow() {
    std::vector<crypto::Digest> bigger(std::max<std::size_t>(64, slots_.size() * 2));
    for (const auto& d : slots_) {
      if (!IsZero(d)) InsertSlot(bigger, d);
    }
    slots_ = std::move(bigger);
  }

  std::vector<crypto::Digest> slots_;
  std::size_t count_ = 0;
};

}  // namespace

namespace internal {

crypto::Digest Sha256(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  crypto::Digest out;
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return crypto::Sha256(data);
  }
  return out;
}

}  // namespace internal

// Two generations per shard: when the current one is full it becomes the previous one and the
// oldest is dropped, so the memory stays bounded while recently used checks survive (a hit in
// the previous generation is copied forward).
struct SignatureCache::Shard {
  std::mutex mu;
  DigestSet current;
  DigestSet previous;
};

std::size_t SignatureCache::ArrayHash::operator()(const std::array<std::uint8_t, 32>& a) const {
  return static_cast<std::size_t>(Load64(a.data()) ^ Load64(a.data() + 8));
}

SignatureCache::SignatureCache(std::size_t capacity)
    : per_shard_(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards)),
      shards_(new Shard[kShards]) {}

SignatureCache::~SignatureCache() = default;

bool SignatureCache::Verify(BytesView key, BytesView signature, BytesView message) {
  if (key.size() != crypto::kEd25519PublicKeySize ||
      signature.size() != crypto::kEd25519SignatureSize) {
    return false;
  }
  Bytes packed;
  packed.reserve(key.size() + signature.size() + message.size());
  packed.insert(packed.end(), key.begin(), key.end());
  packed.insert(packed.end(), signature.begin(), signature.end());
  packed.insert(packed.end(), message.begin(), message.end());
  return VerifyPacked(packed);
}

bool SignatureCache::VerifyPacked(BytesView packed) {
  constexpr std::size_t kHead = crypto::kEd25519PublicKeySize + crypto::kEd25519SignatureSize;
  if (packed.size() < kHead) return false;
  const crypto::Digest id = internal::Sha256(AsText(packed));
  Shard& shard = shards_[id[31] % kShards];
  {
    std::lock_guard lock(shard.mu);
    if (shard.current.Contains(id)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (shard.previous.Contains(id)) {
      if (shard.current.size() < per_shard_) shard.current.Insert(id);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);

  BytesView key = packed.subspan(0, crypto::kEd25519PublicKeySize);
  BytesView sig = packed.subspan(crypto::kEd25519PublicKeySize, crypto::kEd25519SignatureSize);
  BytesView message = packed.subspan(kHead);
  auto key_object = KeyObject(key);
  if (!key_object || !key_object->Verify(message, sig)) return false;

  if (IsZero(id)) return true;
  std::lock_guard lock(shard.mu);
  if (shard.current.size() >= per_shard_) {
    shard.previous = std::move(shard.current);
    shard.current = DigestSet();
  }
  shard.current.Insert(id);
  return true;
}

std::shared_ptr<const crypto::Ed25519PublicKey> SignatureCache::KeyObject(BytesView raw) {
  std::array<std::uint8_t, 32> k;
  std::copy(raw.begin(), raw.end(), k.begin());
  {
    std::lock_guard lock(keys_mu_);
    auto it = keys_.find(k);
    if (it != keys_.end()) return it->second;
  }
  auto parsed = crypto::Ed25519PublicKey::FromRaw(raw);
  if (!parsed) return nullptr;
  auto object = std::make_shared<const crypto::Ed25519PublicKey>(std::move(*parsed));
  std::lock_guard lock(keys_mu_);
  if (keys_.size() >= kKeyObjectLimit) keys_.clear();
  keys_.emplace(k, object);
  return object;
}

SignatureCache::Stats SignatureCache::GetStats() const {
  return Stats{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
}

void SignatureCache::Clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    shards_[i].current = DigestSet();
    shards_[i].previous = DigestSet();
  }
  std::lock_guard lock(keys_mu_);
  keys_.clear();
}

SignatureCache& DefaultSignatureCache() {
  static SignatureCache* cache = new SignatureCache();  // never destroyed: outlives every user
  return *cache;
}

}  // namespace brimoth::trust
