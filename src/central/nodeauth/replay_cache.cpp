/*
 * Keeps one chain replay per workspace: a list owns the slots in order of use and a hash index
 * points into it, both changed together under one mutex. Find and Put share the stored records by
 * pointer, so a caller's result outlives replacement or eviction.
 */
#include "src/central/nodeauth/replay_cache.hpp"

#include <utility>

namespace brimoth::nodeauth {

ReplayCache::ReplayCache(std::size_t capacity) : capacity_(capacity) {}

std::shared_ptr<const ChainNodes> ReplayCache::Find(std::string_view ws, std::int64_t seq,
                                                    std::string_view head, Time now) {
  MutexLock lock(mu_);
  auto it = index_.find(ws);
  if (it == index_.end()) return nullptr;
  const ChainNodes& got = *it->second->nodes;
  if (got.Seq != seq || got.Head != head || now < got.At) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->nodes;
}

void ReplayCache::Put(std::string_view ws, std::shared_ptr<const ChainNodes> nodes) {
  // At capacity 0 the size check below would hold for an empty list and reach back() on it.
  if (capacity_ == 0 || !nodes) return;
  MutexLock lock(mu_);
  if (auto it = index_.find(ws); it != index_.end()) {
    const ChainNodes& old = *it->second->nodes;
    // Of two replays of one chain, the earlier one serves more readings.
    const bool keep_old = old.Seq == nodes->Seq && old.Head == nodes->Head && old.At <= nodes->At;
    if (!keep_old) it->second->nodes = std::move(nodes);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    // The index key views the string inside this slot, so it is erased while the slot still
    // exists.
    index_.erase(lru_.back().ws);
    lru_.pop_back();
  }
  lru_.push_front(Slot{std::string(ws), std::move(nodes)});
  // The key must view the list node's string, since `ws` may not outlive the call.
  index_.emplace(lru_.front().ws, lru_.begin());
}

std::size_t ReplayCache::Size() const {
  MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace brimoth::nodeauth
