// Replayed trust chains kept between decisions, keyed by workspace and bounded by bytes. A chain
// is append-only and hash-linked, so the state at a head (its seq and entry hash) is fixed by
// that head: a kept chain stands for the stored chain exactly when the stored head is its head.
// The one use of the clock in a replay is the future-time check, which a later reading passes
// whenever an earlier one did: a kept chain stands only at a clock reading not before the
// latest one its entries were checked at.
//
// Every process keeps its own cache; a chain kept here is never trusted past the head that
// storage reports, so appends made by another process are read and applied when next seen.
//
// Thread-safe. The lock is held for map operations only: a caller replays outside it, so one
// workspace's replay never holds up another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/task_pool.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/state.hpp"

namespace brimoth::trust {

inline constexpr std::size_t kDefaultChainCacheBytes = std::size_t{256} << 20;

// A chain as replayed at a head. Its checks read a clock of its own, set by whoever holds it to
// the reading of the decision at hand, so a kept chain never refers to a caller's clock.
class CachedChain {
 public:
  // An empty chain of workspace `ws` whose checks read `now`; "trust_state" for an empty id.
  static Result<std::unique_ptr<CachedChain>> New(std::string_view ws, Time now);
  CachedChain(const CachedChain&) = delete;
  CachedChain& operator=(const CachedChain&) = delete;

  Chain& chain() { return *chain_; }
  const Chain& chain() const { return *chain_; }

  // Makes the chain's checks read `now` from here on. Entries applied after this hold for any
  // reading not before `now`; the caller moves `at` forward when it applied any.
  void ReadAt(Time now) { clock_.Set(now); }

  std::int64_t seq = -1;          // the head's seq
  std::string head;               // the head's hash text
  Time at{};                      // the latest reading an entry of the chain was checked at
  std::int64_t stored_bytes = 0;  // the stored renderings of entries 0..seq, in bytes
  // A snapshot of the chain at its head, shared with readers; made when the first one asks. It
  // shares its records with the chain, so it costs only its few fields of its own.
  std::shared_ptr<const State> state;

 private:
  explicit CachedChain(Time now) : clock_(now) {}
  ManualClock clock_;           // declared before the chain, which reads it
  std::optional<Chain> chain_;  // always set once New returns
};

class ChainCache {
 public:
  // Replays that bring chains into the cache check signatures on `replay_pool` (none: on the
  // caller's thread alone).
  explicit ChainCache(std::size_t max_bytes = kDefaultChainCacheBytes,
                      std::shared_ptr<TaskPool> replay_pool = nullptr)
      : max_bytes_(max_bytes), replay_pool_(std::move(replay_pool)) {}
  ChainCache(const ChainCache&) = delete;
  ChainCache& operator=(const ChainCache&) = delete;

  // Takes the workspace's chain out, so that no other append or reader finds it while the
  // caller extends it; give it back with Put (changed or not) or drop it. Null when none is
  // kept, or when its entries were checked at a reading after `now`. The chain may stand at an
  // earlier head than the stored one, never at a later one that storage has committed. (A
  // reader that found it just before may still be taking its snapshot; it checks the head of
  // what it got, and the chain's own lock keeps the two apart.)
  std::shared_ptr<CachedChain> Take(std::string_view ws, Time now) BRIMOTH_EXCLUDES(mu_);

  // Keeps `chain` as the workspace's, most recently used, and drops the least recently used
  // while the bound is passed; a chain costing more than the whole bound is not kept. A chain
  // kept at a later head stays; so does one at the same head checked at an earlier reading
  // (it serves more readings).
  void Put(std::string_view ws, std::shared_ptr<CachedChain> chain) BRIMOTH_EXCLUDES(mu_);

  // For a reader: the state at exactly the stored head (`seq`, `head`) when the kept chain
  // stands there at `now`; null otherwise (then bring a chain to the head and Put it). The
  // first reader after an append takes the snapshot, outside the lock; later ones share it.
  std::shared_ptr<const State> StateAt(std::string_view ws, std::int64_t seq, std::string_view head,
                                       Time now) BRIMOTH_EXCLUDES(mu_);

  // Forgets the workspace's chain.
  void Drop(std::string_view ws) BRIMOTH_EXCLUDES(mu_);

  std::size_t MaxBytes() const { return max_bytes_; }
  TaskPool* ReplayPool() const { return replay_pool_.get(); }
  const std::shared_ptr<TaskPool>& SharedReplayPool() const { return replay_pool_; }
  std::size_t Bytes() const BRIMOTH_EXCLUDES(mu_);
  std::size_t Size() const BRIMOTH_EXCLUDES(mu_);

  // What a kept chain is taken to cost in memory: the chain, its snapshot and the slot.
  static std::size_t CostOf(const CachedChain& c);

 private:
  struct Slot {
    std::shared_ptr<CachedChain> chain;
    std::size_t cost = 0;
    std::list<std::string>::iterator lru;
  };
  using Slots = std::unordered_map<std::string, Slot>;
  void EraseLocked(Slots::iterator it) BRIMOTH_REQUIRES(mu_);
  // Drops the least recently used other than `keep` while the bound is passed; what goes is
  // moved to `out`, to be destroyed after the lock is released.
  void EvictLocked(std::size_t incoming, const std::string* keep,
                   std::vector<std::shared_ptr<CachedChain>>& out) BRIMOTH_REQUIRES(mu_);

  const std::size_t max_bytes_;
  const std::shared_ptr<TaskPool> replay_pool_;
  mutable Mutex mu_;
  Slots slots_ BRIMOTH_GUARDED_BY(mu_);
  std::list<std::string> lru_ BRIMOTH_GUARDED_BY(mu_);  // most recently used first
  std::size_t bytes_ BRIMOTH_GUARDED_BY(mu_) = 0;
};

// The entry texts of a workspace's stored chain from seq `from` on, in seq order.
using EntriesFrom = std::function<Result<std::vector<std::string>>(std::int64_t from)>;

// The state of a workspace's stored chain whose head is (`seq`, `head`; -1 and empty for an
// empty chain) as a replay at `now` gives it: the kept state when the cache holds that head;
// else the kept chain brought forward by the entries after its own head; else a replay of every
// entry (on the cache's replay pool). The result is kept for the next reader. A stored entry
// that fails its replay is that entry's trust code (a fork is passed over); a failure of
// `entries` is returned as it came.
Result<std::shared_ptr<const State>> StateAtHead(ChainCache& cache, std::string_view ws,
                                                 std::int64_t seq, std::string_view head, Time now,
                                                 const EntriesFrom& entries);

}  // namespace brimoth::trust
