#include "src/trust/signature_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include "src/base/scope.hpp"

namespace brimoth::trust {

namespace {

constexpr std::size_t kKeyObjectLimit = 4096;
constexpr std::size_t kWords = sizeof(crypto::Digest) / sizeof(std::uint64_t);

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool IsZero(const crypto::Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// A digest in words that are each read and written atomically, so that a lookup may read it
// while the shard's writer changes it. Writes release and reads acquire: a lookup that reads a
// word of a change also sees the shard's count of changes move (see Shard).
struct DigestWords {
  std::atomic<std::uint64_t> w[kWords] = {};

  bool Holds(const crypto::Digest& d) const {
    for (std::size_t i = 0; i < kWords; ++i) {
      if (w[i].load(std::memory_order_acquire) != Load64(d.data() + i * 8)) return false;
    }
    return true;
  }
  bool Empty() const {
    for (const auto& x : w) {
      if (x.load(std::memory_order_acquire) != 0) return false;
    }
    return true;
  }
  crypto::Digest Get() const {
    crypto::Digest d;
    for (std::size_t i = 0; i < kWords; ++i) {
      const std::uint64_t v = w[i].load(std::memory_order_acquire);
      std::memcpy(d.data() + i * 8, &v, sizeof v);
    }
    return d;
  }
  void Set(const crypto::Digest& d) {
    for (std::size_t i = 0; i < kWords; ++i) {
      w[i].store(Load64(d.data() + i * 8), std::memory_order_release);
    }
  }
  void Reset() {
    for (auto& x : w) x.store(0, std::memory_order_release);
  }
};

struct NoValue {};

template <class Value>
struct Slot {
  DigestWords key;
  DigestWords value;
};
template <>
struct Slot<NoValue> {
  DigestWords key;
};

// Open addressing over digests, which are uniformly distributed already. The all-zero digest
// marks an empty slot and is never stored. Its size is fixed; the table that holds it grows by
// moving to a larger one.
template <class Value>
struct SlotArray {
  explicit SlotArray(std::size_t n) : mask(n - 1), slots(new Slot<Value>[n]) {}
  const std::size_t mask;
  const std::unique_ptr<Slot<Value>[]> slots;
  std::size_t count = 0;  // the writer's alone

  // The slot holding `d`, or the empty one where the probe ends; null past a whole turn, which
  // only a lookup meeting a change in progress can see (the table is never more than half full).
  const Slot<Value>* Probe(const crypto::Digest& d) const {
    std::size_t i = Load64(d.data()) & mask;
    for (std::size_t n = 0; n <= mask; ++n, i = (i + 1) & mask) {
      const Slot<Value>& s = slots[i];
      if (s.key.Holds(d) || s.key.Empty()) return &s;
    }
    return nullptr;
  }
};

// One generation of remembered digests, read without a lock. Arrays it moved out of, and the
// one a rotation empties, stay allocated until the table goes: a lookup that loaded one before
// the move reads valid memory, and the shard's count tells it to look again.
template <class Value>
class DigestTable {
 public:
  // A lookup's answer: found (with the value), not held, or unknown (a change met it).
  enum class Seen { kFound, kAbsent, kUnknown };

  Seen Find(const crypto::Digest& d, crypto::Digest* value) const {
    const SlotArray<Value>* a = live_.load(std::memory_order_acquire);
    if (a == nullptr) return Seen::kAbsent;
    const Slot<Value>* s = a->Probe(d);
    if (s == nullptr) return Seen::kUnknown;
    if (s->key.Empty()) return Seen::kAbsent;
    if constexpr (!std::is_same_v<Value, NoValue>) {
      if (value) *value = s->value.Get();
    }
    return Seen::kFound;
  }

  // The writer's side, under the shard's lock; what changes a table runs within a change.
  std::size_t size() const { return live() ? live()->count : 0; }

  void Insert(const crypto::Digest& d, const crypto::Digest& v) {
    SlotArray<Value>* a = live();
    if (a == nullptr || (a->count + 1) * 2 > a->mask + 1) a = Grow();
    if (Place(*a, d, v)) ++a->count;
  }

  // Empties the table, keeping its array.
  void Reset() {
    SlotArray<Value>* a = live();
    if (a == nullptr) return;
    for (std::size_t i = 0; i <= a->mask; ++i) {
      a->slots[i].key.Reset();
      if constexpr (!std::is_same_v<Value, NoValue>) a->slots[i].value.Reset();
    }
    a->count = 0;
  }

  // Swaps what two tables hold (their arrays and the arrays they keep).
  void SwapWith(DigestTable& other) {
    SlotArray<Value>* mine = live();
    live_.store(other.live(), std::memory_order_release);
    other.live_.store(mine, std::memory_order_release);
    owned_.swap(other.owned_);
  }

 private:
  SlotArray<Value>* live() const { return live_.load(std::memory_order_relaxed); }

  static bool Place(SlotArray<Value>& a, const crypto::Digest& d, const crypto::Digest& v) {
    for (std::size_t i = Load64(d.data()) & a.mask;; i = (i + 1) & a.mask) {
      Slot<Value>& s = a.slots[i];
      if (s.key.Holds(d)) return false;
      if (s.key.Empty()) {
        // The value first: a lookup that finds the key finds the value with it.
        if constexpr (!std::is_same_v<Value, NoValue>) s.value.Set(v);
        s.key.Set(d);
        return true;
      }
    }
  }

  SlotArray<Value>* Grow() {
    const SlotArray<Value>* old = live();
    const std::size_t n = std::max<std::size_t>(64, old ? 2 * (old->mask + 1) : 0);
    auto bigger = std::make_unique<SlotArray<Value>>(n);
    if (old != nullptr) {
      for (std::size_t i = 0; i <= old->mask; ++i) {
        const Slot<Value>& s = old->slots[i];
        if (s.key.Empty()) continue;
        crypto::Digest v{};
        if constexpr (!std::is_same_v<Value, NoValue>) v = s.value.Get();
        if (Place(*bigger, s.key.Get(), v)) ++bigger->count;
      }
    }
    SlotArray<Value>* a = bigger.get();
    owned_.push_back(std::move(bigger));
    live_.store(a, std::memory_order_release);
    return a;
  }

  std::atomic<SlotArray<Value>*> live_{nullptr};
  std::vector<std::unique_ptr<SlotArray<Value>>> owned_;  // the live array and those it left
};

// Two generations: when the current one is full it becomes the previous one and the oldest is
// emptied to become the current one, so the memory stays bounded while recently used items
// survive (a hit in the previous generation is copied forward, under the lock).
template <class Value>
struct Generations {
  DigestTable<Value> current;
  DigestTable<Value> previous;

  void Insert(const crypto::Digest& d, const crypto::Digest& v, std::size_t limit) {
    if (IsZero(d)) return;
    if (current.size() >= limit) {
      previous.SwapWith(current);
      current.Reset();
    }
    current.Insert(d, v);
  }
};

}  // namespace

// Each on cache lines of its own. Lookups take no lock and write nothing here: they read the
// tables and `changes`, which the writer (under `mu`) makes odd while it changes a table and
// even again after. A lookup that saw it odd, or saw it move, looks again under the lock. So
// replays on several threads at once share these lines without moving them between cores.
struct alignas(64) SignatureCache::Shard {
  Mutex mu;
  std::atomic<std::uint64_t> changes{0};
  Generations<NoValue> checks;
  Generations<crypto::Digest> entries;

  // Runs `change` (a change to the tables) under the lock, with `changes` odd meanwhile and
  // even again however it ends. A change that throws (an allocation of a growth) leaves the
  // tables as they were or as a complete smaller change made them, either of which lookups may
  // read; left odd, the count would turn every later change even, open to torn reads.
  template <class Fn>
  void Change(Fn change) BRIMOTH_REQUIRES(mu) {
    changes.fetch_add(1, std::memory_order_acq_rel);
    ScopeExit even([this] { changes.fetch_add(1, std::memory_order_release); });
    change();
  }

  // `look` (a read of the tables) without the lock, when no change met it.
  template <class Fn>
  auto Optimistic(Fn look) const -> std::optional<decltype(look())> {
    const std::uint64_t before = changes.load(std::memory_order_acquire);
    if (before & 1) return std::nullopt;
    auto seen = look();
    // The table reads acquire, so this read comes after them.
    if (changes.load(std::memory_order_relaxed) != before) return std::nullopt;
    return seen;
  }

  // Whether `g` holds `d`, with its value into `value` when asked; without the lock unless a
  // change meets the lookup or `d` is found in the previous generation, which copies it forward.
  template <class Value>
  bool Find(Generations<Value>& g, const crypto::Digest& d, crypto::Digest* value,
            std::size_t limit) BRIMOTH_EXCLUDES(mu) {
    using Seen = typename DigestTable<Value>::Seen;
    auto seen = Optimistic([&] {
      Seen s = g.current.Find(d, value);
      if (s == Seen::kAbsent && g.previous.Find(d, nullptr) != Seen::kAbsent) s = Seen::kUnknown;
      return s;
    });
    if (seen && *seen != Seen::kUnknown) return *seen == Seen::kFound;
    MutexLock lock(mu);
    if (g.current.Find(d, value) == Seen::kFound) return true;
    crypto::Digest kept{};
    if (g.previous.Find(d, &kept) != Seen::kFound) return false;
    if (value) *value = kept;
    if (g.current.size() < limit) Change([&] { g.current.Insert(d, kept); });
    return true;
  }
};

// The counts of GetStats, in stripes on cache lines of their own; a thread counts in its own
// stripe, so threads replaying side by side do not share a line for them.
struct alignas(64) SignatureCache::Tally {
  std::atomic<std::uint64_t> hits{0}, misses{0}, entry_hits{0}, entry_misses{0};

  static std::size_t Mine() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kTallies;
    return stripe;
  }
  static void Count(std::atomic<std::uint64_t>& n) { n.fetch_add(1, std::memory_order_relaxed); }
};

std::size_t SignatureCache::ArrayHash::operator()(const std::array<std::uint8_t, 32>& a) const {
  return static_cast<std::size_t>(Load64(a.data()) ^ Load64(a.data() + 8));
}

SignatureCache::SignatureCache(std::size_t capacity)
    : per_shard_(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards)),
      shards_(new Shard[kShards]),
      tallies_(new Tally[kTallies]) {}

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
  const bool found = shard.Find(shard.checks, id, nullptr, per_shard_);
  Tally& tally = tallies_[Tally::Mine()];
  Tally::Count(found ? tally.hits : tally.misses);
  return found;
}

bool SignatureCache::VerifyAndRemember(const crypto::Digest& id, BytesView key, BytesView signature,
                                       BytesView message) {
  auto key_object = KeyObject(key);
  if (!key_object || !key_object->Verify(message, signature)) return false;
  Shard& shard = shards_[id[31] % kShards];
  MutexLock lock(shard.mu);
  shard.Change([&] { shard.checks.Insert(id, {}, per_shard_); });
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
  crypto::Digest value{};
  const bool found = shard.Find(shard.entries, text_digest, &value, per_shard_);
  Tally& tally = tallies_[Tally::Mine()];
  Tally::Count(found ? tally.entry_hits : tally.entry_misses);
  if (!found) return std::nullopt;
  return value;
}

void SignatureCache::RememberEntryHash(const crypto::Digest& text_digest,
                                       const crypto::Digest& entry_hash) {
  Shard& shard = shards_[text_digest[31] % kShards];
  MutexLock lock(shard.mu);
  shard.Change([&] { shard.entries.Insert(text_digest, entry_hash, per_shard_); });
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
  for (std::size_t i = 0; i < kTallies; ++i) {
    const Tally& t = tallies_[i];
    total.hits += t.hits.load(std::memory_order_relaxed);
    total.misses += t.misses.load(std::memory_order_relaxed);
    total.entry_hits += t.entry_hits.load(std::memory_order_relaxed);
    total.entry_misses += t.entry_misses.load(std::memory_order_relaxed);
  }
  return total;
}

void SignatureCache::Clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    MutexLock lock(shard.mu);
    shard.Change([&] {
      shard.checks.current.Reset();
      shard.checks.previous.Reset();
      shard.entries.current.Reset();
      shard.entries.previous.Reset();
    });
  }
  MutexLock lock(keys_mu_);
  keys_.clear();
}

SignatureCache& DefaultSignatureCache() {
  static SignatureCache* cache = new SignatureCache();  // never destroyed: outlives every user
  return *cache;
}

}  // namespace brimoth::trust
