/*
 * Keeps replayed chains by workspace in a map beside a recency list, with a running byte total,
 * all under one mutex. Put adds a slot and evicts from the back of the list, Take removes one for
 * an append, and StateAt copies out a state and marks the slot as recently used. Map, list and
 * total change together, so each list key has a slot.
 */
#include "src/central/store/chain_cache.hpp"

namespace brimoth::store {

std::size_t ChainCache::CostOf(const CachedChain& c) {
  return 2 * static_cast<std::size_t>(c.stored_bytes) + 1024;
}

void ChainCache::EraseLocked(std::unordered_map<std::string, Slot>::iterator it) {
  bytes_ -= it->second.cost;
  lru_.erase(it->second.lru);
  // Goes last: the two lines above still read the slot through the iterator.
  slots_.erase(it);
}

std::unique_ptr<CachedChain> ChainCache::Take(std::string_view ws, Time now) {
  MutexLock lock(mu_);
  auto it = slots_.find(std::string(ws));
  if (it == slots_.end() || now < it->second.chain->at) return nullptr;
  std::unique_ptr<CachedChain> out = std::move(it->second.chain);
  EraseLocked(it);
  return out;
}

void ChainCache::Put(std::string_view ws, std::unique_ptr<CachedChain> chain) {
  if (!chain) return;
  const std::size_t cost = CostOf(*chain);
  std::unique_ptr<CachedChain> replaced;  // destroyed after the lock is released
  MutexLock lock(mu_);
  std::string key(ws);
  if (auto it = slots_.find(key); it != slots_.end()) {
    replaced = std::move(it->second.chain);
    EraseLocked(it);
  }
  // Checked after the old slot is dropped, so an oversized chain still displaces the workspace's
  // former one.
  if (cost > max_bytes_) return;
  while (bytes_ + cost > max_bytes_ && !lru_.empty()) EraseLocked(slots_.find(lru_.back()));
  lru_.push_front(key);
  bytes_ += cost;
  slots_.emplace(std::move(key), Slot{std::move(chain), cost, lru_.begin()});
}

std::optional<trust::State> ChainCache::StateAt(std::string_view ws, std::int64_t seq,
                                                std::string_view head, Time now) {
  MutexLock lock(mu_);
  auto it = slots_.find(std::string(ws));
  if (it == slots_.end()) return std::nullopt;
  const CachedChain& c = *it->second.chain;
  if (c.seq != seq || c.head != head || now < c.at) return std::nullopt;
  // Splicing moves the node without invalidating the iterator the slot holds.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return c.chain.Snapshot();
}

std::size_t ChainCache::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

std::size_t ChainCache::Size() const {
  MutexLock lock(mu_);
  return slots_.size();
}

}  // namespace brimoth::store
