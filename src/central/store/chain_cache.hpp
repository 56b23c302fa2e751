// Replayed trust chains kept between decisions, keyed by workspace and bounded by bytes. A chain
// is append-only and hash-linked, so the state at a head (its seq and entry hash) is fixed by
// that head: a kept chain stands for the stored chain exactly when the stored head is its head.
// The one use of the clock in a replay is the future-time check, so a kept chain stands only at
// a clock reading not before the one it was built at. Thread-safe; a caller replays outside the
// cache's lock, so one workspace's replay never holds up another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/clock.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/state.hpp"

namespace brimoth::store {

inline constexpr std::size_t kDefaultChainCacheBytes = std::size_t{256} << 20;

// A chain as replayed at a head.
struct CachedChain {
  trust::Chain chain;
  std::int64_t seq = -1;        // the head's seq
  std::string head;             // the head's hash text
  Time at;                      // the latest clock reading the chain was checked at
  std::int64_t stored_bytes = 0;  // the stored renderings of entries 0..seq, in bytes
};

class ChainCache {
 public:
  explicit ChainCache(std::size_t max_bytes = kDefaultChainCacheBytes) : max_bytes_(max_bytes) {}
  ChainCache(const ChainCache&) = delete;
  ChainCache& operator=(const ChainCache&) = delete;

  // For an append, which holds the workspace's row lock: takes the workspace's chain out, so
  // nobody reads it while the append extends it; give it back with Put once the new head is
  // committed, or Put it unchanged. Null when none is kept, or it was checked at a clock
  // reading after `now`. The chain may stand at an earlier head than the stored one.
  std::unique_ptr<CachedChain> Take(std::string_view ws, Time now) BRIMOTH_EXCLUDES(mu_);

  // Keeps `chain` as the workspace's (replacing any other), most recently used; the least
  // recently used go while the bound is passed. A chain larger than the bound is not kept.
  void Put(std::string_view ws, std::unique_ptr<CachedChain> chain) BRIMOTH_EXCLUDES(mu_);

  // For a reader: the state at exactly the stored head (`seq`, `head`), when the kept chain
  // stands there at `now`; nullopt otherwise (then replay from storage and Put the result).
  std::optional<trust::State> StateAt(std::string_view ws, std::int64_t seq,
                                      std::string_view head, Time now) BRIMOTH_EXCLUDES(mu_);

  std::size_t Bytes() const BRIMOTH_EXCLUDES(mu_);
  std::size_t Size() const BRIMOTH_EXCLUDES(mu_);

  // What a chain is taken to cost: its texts, twice over for the state built from them.
  static std::size_t CostOf(const CachedChain& c);

 private:
  struct Slot {
    std::unique_ptr<CachedChain> chain;
    std::size_t cost = 0;
    std::list<std::string>::iterator lru;
  };
  void EraseLocked(std::unordered_map<std::string, Slot>::iterator it) BRIMOTH_REQUIRES(mu_);

  const std::size_t max_bytes_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Slot> slots_ BRIMOTH_GUARDED_BY(mu_);
  std::list<std::string> lru_ BRIMOTH_GUARDED_BY(mu_);  // most recently used first
  std::size_t bytes_ BRIMOTH_GUARDED_BY(mu_) = 0;
};

}  // namespace brimoth::store
