// The node records a workspace's chain replay gave, kept per workspace and keyed by the chain's
// last seq and hash. A chain is append-only and hash-linked, so that pair fixes every entry
// before it and the replay of an unchanged chain need not be redone. The one thing besides the
// entries that a replay depends on is the clock reading it ran at (an entry may not lie in the
// clock's future), and a later reading accepts whatever an earlier one did: a result is reused
// only at a reading not before its own.
//
// Bounded: the least recently used workspace goes first. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/clock.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/trust/state.hpp"

namespace brimoth::nodeauth {

struct ChainNodes {
  std::int64_t Seq = -1;  // the last applied entry; -1 for an empty chain
  std::string Head;       // its hash text; empty for an empty chain
  Time At{};              // the clock reading the replay ran at
  std::map<std::string, trust::Node> Nodes;
};

class ReplayCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  // Keeps at most `capacity` workspaces; 0 keeps none.
  explicit ReplayCache(std::size_t capacity = kDefaultCapacity);

  // The replay of `ws` whose chain ended at (seq, head) and that ran at or before `now`; null
  // when there is none.
  std::shared_ptr<const ChainNodes> Find(std::string_view ws, std::int64_t seq,
                                         std::string_view head, Time now);
  // Keeps `nodes` as the replay of `ws`, in place of an older one.
  void Put(std::string_view ws, std::shared_ptr<const ChainNodes> nodes);

  std::size_t Size() const;

 private:
  struct Slot {
    std::string ws;
    std::shared_ptr<const ChainNodes> nodes;
  };

  std::size_t capacity_;
  mutable Mutex mu_;
  std::list<Slot> lru_ BRIMOTH_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> index_ BRIMOTH_GUARDED_BY(mu_);
};

}  // namespace brimoth::nodeauth
