#include "src/trust/chain_cache.hpp"

#include <utility>

#include "src/trust/code.hpp"

namespace brimoth::trust {
namespace {

std::size_t TextHeapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// A snapshot kept with its chain is the chain's state at its head and shares every record with
// the chain (whose footprint counts them): it adds only its own fields, in the block it shares
// with its counted reference.
std::size_t SnapshotBytes(const State& st) {
  return sizeof(State) + 2 * sizeof(void*) + TextHeapBytes(st.WS) + TextHeapBytes(st.Head) +
         TextHeapBytes(st.RecoveryPub);
}

// Applies stored entries in seq order; a fork is passed over, as in every replay.
Status ApplyAll(const ChainCache& cache, Chain& chain, const std::vector<std::string>& entries) {
  return chain.Replay(entries, cache.ReplayPool(), /*pass_forks=*/true);
}

std::int64_t TextBytes(const std::vector<std::string>& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries) n += static_cast<std::int64_t>(e.size());
  return n;
}

}  // namespace

Result<std::unique_ptr<CachedChain>> CachedChain::New(std::string_view ws, Time now) {
  std::unique_ptr<CachedChain> c(new CachedChain(now));
  BRIMOTH_ASSIGN_OR_RETURN(Chain chain, trust::New(ws, &c->clock_));
  c->chain_.emplace(std::move(chain));
  c->at = now;
  return c;
}

std::size_t ChainCache::CostOf(const CachedChain& c) {
  std::size_t n = sizeof(CachedChain) + c.chain().Footprint() + TextHeapBytes(c.head);
  if (c.state) n += SnapshotBytes(*c.state);
  return n + 128;  // the slot, its key and its place in the recency list
}

void ChainCache::EraseLocked(Slots::iterator it) {
  bytes_ -= it->second.cost;
  lru_.erase(it->second.lru);
  slots_.erase(it);
}

std::shared_ptr<CachedChain> ChainCache::Take(std::string_view ws, Time now) {
  MutexLock lock(mu_);
  auto it = slots_.find(std::string(ws));
  if (it == slots_.end() || now < it->second.chain->at) return nullptr;
  std::shared_ptr<CachedChain> out = std::move(it->second.chain);
  EraseLocked(it);
  return out;
}

void ChainCache::EvictLocked(std::size_t incoming, const std::string* keep,
                             std::vector<std::shared_ptr<CachedChain>>& out) {
  auto victim = lru_.end();
  while (bytes_ + incoming > max_bytes_ && victim != lru_.begin()) {
    --victim;
    if (keep != nullptr && *victim == *keep) continue;
    auto slot = slots_.find(*victim);
    out.push_back(std::move(slot->second.chain));
    victim = std::next(victim);  // EraseLocked removes the list element itself
    EraseLocked(slot);
  }
}

void ChainCache::Put(std::string_view ws, std::shared_ptr<CachedChain> chain) {
  if (!chain || max_bytes_ == 0) return;
  const std::size_t cost = CostOf(*chain);
  // Whatever leaves the cache is destroyed after the lock is released.
  std::vector<std::shared_ptr<CachedChain>> dropped;
  MutexLock lock(mu_);
  std::string key(ws);
  if (auto it = slots_.find(key); it != slots_.end()) {
    const CachedChain& kept = *it->second.chain;
    const bool keep_old =
        kept.seq > chain->seq ||
        (kept.seq == chain->seq && kept.head == chain->head && kept.at <= chain->at);
    if (keep_old) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      dropped.push_back(std::move(chain));
      return;
    }
    dropped.push_back(std::move(it->second.chain));
    EraseLocked(it);
  }
  if (cost > max_bytes_) {
    dropped.push_back(std::move(chain));
    return;
  }
  EvictLocked(cost, nullptr, dropped);
  lru_.push_front(key);
  bytes_ += cost;
  slots_.emplace(std::move(key), Slot{std::move(chain), cost, lru_.begin()});
}

std::shared_ptr<const State> ChainCache::StateAt(std::string_view ws, std::int64_t seq,
                                                 std::string_view head, Time now) {
  const std::string key(ws);
  std::shared_ptr<CachedChain> chain;
  {
    MutexLock lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    const CachedChain& c = *it->second.chain;
    if (c.seq != seq || c.head != head || now < c.at) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    if (c.state) return c.state;
    chain = it->second.chain;
  }
  // An append may take the chain and extend it meanwhile: a snapshot at another head is no use.
  auto state = std::make_shared<const State>(chain->chain().Snapshot());
  if (state->Seq != seq || state->Head != head) return nullptr;
  const std::size_t extra = SnapshotBytes(*state);
  std::vector<std::shared_ptr<CachedChain>> dropped;
  MutexLock lock(mu_);
  auto it = slots_.find(key);
  // Kept only while the slot still holds that chain at that head with no snapshot yet.
  if (it == slots_.end() || it->second.chain != chain || chain->state || chain->seq != seq ||
      chain->head != head) {
    return state;
  }
  chain->state = state;
  it->second.cost += extra;
  bytes_ += extra;
  EvictLocked(0, &key, dropped);
  if (bytes_ > max_bytes_) {
    dropped.push_back(std::move(it->second.chain));
    EraseLocked(it);
  }
  return state;
}

void ChainCache::Drop(std::string_view ws) {
  std::shared_ptr<CachedChain> dropped;
  MutexLock lock(mu_);
  auto it = slots_.find(std::string(ws));
  if (it == slots_.end()) return;
  dropped = std::move(it->second.chain);
  EraseLocked(it);
}

std::size_t ChainCache::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

std::size_t ChainCache::Size() const {
  MutexLock lock(mu_);
  return slots_.size();
}

Result<std::shared_ptr<const State>> StateAtHead(ChainCache& cache, std::string_view ws,
                                                 std::int64_t seq, std::string_view head, Time now,
                                                 const EntriesFrom& entries) {
  if (auto hit = cache.StateAt(ws, seq, head, now)) return hit;

  // Kept, not forked, at an earlier head: read and apply only what it has not seen. Should the
  // rows not continue it, the replay of every entry below decides.
  std::shared_ptr<CachedChain> chain = cache.Take(ws, now);
  if (chain && chain->seq < 0) chain.reset();
  if (chain && chain->seq >= seq) {
    cache.Put(ws, std::move(chain));  // another head, which storage may yet report
  } else if (chain) {
    auto rows = entries(chain->seq + 1);
    if (!rows) {
      cache.Put(ws, std::move(chain));
      return Fail(rows.error());
    }
    chain->ReadAt(now);
    if (ApplyAll(cache, chain->chain(), *rows)) {
      chain->state = std::make_shared<const State>(chain->chain().Snapshot());
      if (!chain->state->Forked && chain->state->Seq >= seq) {
        chain->seq = chain->state->Seq;
        chain->head = chain->state->Head;
        chain->at = now;
        chain->stored_bytes += TextBytes(*rows);
        std::shared_ptr<const State> state = chain->state;
        cache.Put(ws, std::move(chain));
        return state;
      }
    }
    chain.reset();
  }

  BRIMOTH_ASSIGN_OR_RETURN(std::vector<std::string> all, entries(0));
  BRIMOTH_ASSIGN_OR_RETURN(std::unique_ptr<CachedChain> fresh, CachedChain::New(ws, now));
  chain = std::move(fresh);
  BRIMOTH_RETURN_IF_ERROR(ApplyAll(cache, chain->chain(), all));
  chain->state = std::make_shared<const State>(chain->chain().Snapshot());
  std::shared_ptr<const State> state = chain->state;
  // Kept under the head the replay reached; a forked replay never comes from stored rows alone.
  if (!state->Forked && state->Seq >= 0) {
    chain->seq = state->Seq;
    chain->head = state->Head;
    chain->stored_bytes = TextBytes(all);
    cache.Put(ws, std::move(chain));
  }
  return state;
}

}  // namespace brimoth::trust
