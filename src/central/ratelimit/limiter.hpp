// In-memory request-rate limiters: a per-key fixed-window token counter with a bounded key
// table, a pair of them that must both admit, and a cap on requests in flight per key.
// Counters live only in process memory; a restart forgets them.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/clock.hpp"
#include "src/base/thread_annotations.hpp"

namespace brimoth::ratelimit {

// The key cap of a limiter or manager given none (a cap below 1).
inline constexpr int kDefaultMaxKeys = 10000;

// What a full key table does with a new key. Values other than these two act as EvictOldest.
enum class CapacityStrategy : int {
  EvictOldest = 0,  // the least recently used key makes room, spent keys last
  RejectNew = 1,    // the new key is refused
};

struct Decision {
  bool admitted = false;
  Duration wait{};  // how long until a refused call could succeed; zero when admitted
};

struct PeekResult {
  int remaining = 0;
  Duration wait{};
};

// Fixed windows anchored at a key's first request (or its first request after the previous
// window ended), not at clock boundaries. Keys are kept in least-recently-used order; a table
// that is full when a new key arrives first drops every expired key, and only then applies the
// strategy. EvictOldest drops the least recently used key that still has tokens in its window,
// and a spent key only when every key is spent: a client over its limit cannot win a fresh
// window by sending many new keys. There is no background sweep.
class Limiter {
 public:
  // A limit below 1 becomes 1, a window of zero or less one second, a key cap below 1 10000,
  // and a null clock the system clock.
  Limiter(int limit, Duration window, int max_keys, CapacityStrategy strategy,
          Clock* clock = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Decision Allow(std::string_view key) { return AllowN(key, 1); }
  // Takes n tokens of the key's current window, or refuses with the time left in it. A count
  // of zero or less is admitted without touching the table.
  Decision AllowN(std::string_view key, int n) BRIMOTH_EXCLUDES(mu_);
  // The tokens left and the time left in the key's window, changing nothing (not even the
  // key's place in the LRU order).
  PeekResult Peek(std::string_view key) const BRIMOTH_EXCLUDES(mu_);

  int limit() const { return limit_; }
  Duration window() const { return window_; }
  std::size_t KeyCount() const BRIMOTH_EXCLUDES(mu_);

 private:
  friend class DualLimiter;

  struct Entry {
    std::string key;
    int tokens = 0;
    Time resetAt;
    Time lastSeen;
  };
  using List = std::list<Entry>;

  int evictExpiredLocked(Time now) BRIMOTH_REQUIRES(mu_);
  void evictOldestLocked() BRIMOTH_REQUIRES(mu_);
  // Returns one token to a key's current entry, if it still has one.
  void giveBack(std::string_view key) BRIMOTH_EXCLUDES(mu_);

  mutable Mutex mu_;
  int limit_;
  Duration window_;
  int maxKeys_;
  CapacityStrategy strategy_;
  Clock* clock_;
  // Keys view the strings inside the list nodes, which never move.
  std::unordered_map<std::string_view, List::iterator> entries_ BRIMOTH_GUARDED_BY(mu_);
  List lru_ BRIMOTH_GUARDED_BY(mu_);  // most recently used at the front
};

// Two limiters that must both admit, each on its own key; an empty key skips its side. Both
// sides are peeked before either takes a token, and a token taken from the primary is given
// back when the secondary refuses, so a refusal leaves the other side's count as it was.
class DualLimiter {
 public:
  DualLimiter(int primary_limit, Duration primary_window, int secondary_limit,
              Duration secondary_window, int max_keys, CapacityStrategy strategy,
              Clock* clock = nullptr);

  // Both keys empty: refused with a zero wait.
  Decision Allow(std::string_view primary_key, std::string_view secondary_key)
      BRIMOTH_EXCLUDES(mu_);

  const Limiter& primary() const { return primary_; }
  const Limiter& secondary() const { return secondary_; }

 private:
  // Makes peek-then-take over both sides one step; it guards no member of its own (each
  // limiter locks itself). Taken before either limiter's own lock, never the two together.
  Mutex mu_;
  Limiter primary_;
  Limiter secondary_;
};

// A cap on the requests of one key that are in flight together. Every admitted Acquire must
// be paired with one Release of the same key.
class ConcurrencyLimiter {
 public:
  explicit ConcurrencyLimiter(int max_concurrent);

  // The empty key is always refused.
  bool Acquire(std::string_view key) BRIMOTH_EXCLUDES(mu_);
  void Release(std::string_view key) BRIMOTH_EXCLUDES(mu_);

  int InFlight(std::string_view key) const BRIMOTH_EXCLUDES(mu_);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable Mutex mu_;
  int maxConcurrent_;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> inFlight_ BRIMOTH_GUARDED_BY(mu_);
};

}  // namespace brimoth::ratelimit
