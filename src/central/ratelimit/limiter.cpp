/*
 * Admits or refuses requests per key, by tokens in a fixed window or by the number in flight.
 * Limiter holds its entries in a list ordered by use, with a hash index into it, and changes both
 * under one mutex. Windows are renewed when a key is next used, and expired keys are swept only
 * when a new key finds the table full. DualLimiter peeks at both sides before taking from either,
 * under a mutex of its own that keeps its calls from interleaving.
 */
#include "src/central/ratelimit/limiter.hpp"

#include <algorithm>
#include <chrono>

namespace brimoth::ratelimit {

namespace {

Duration NonNegative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

}  // namespace

// Out-of-range arguments are replaced, so the methods can rely on a positive limit, window and key
// cap. A clock passed in is not owned and must outlive the limiter.
Limiter::Limiter(int limit, Duration window, int max_keys, CapacityStrategy strategy, Clock* clock)
    : limit_(std::max(limit, 1)),
      window_(window <= Duration::zero() ? Duration(std::chrono::seconds(1)) : window),
      maxKeys_(max_keys < 1 ? kDefaultMaxKeys : max_keys),
      strategy_(strategy),
      clock_(clock != nullptr ? clock : &SystemClock()) {}

Decision Limiter::AllowN(std::string_view key, int n) {
  if (n <= 0) return {true, Duration::zero()};
  MutexLock lock(mu_);
  const Time now = clock_->Now();

  if (auto it = entries_.find(key); it != entries_.end()) {
    List::iterator e = it->second;
    // A refused call counts as use too. Splicing moves the node without invalidating the index's
    // iterator or key view.
    lru_.splice(lru_.begin(), lru_, e);
    e->lastSeen = now;
    if (now >= e->resetAt) {
      e->tokens = limit_;
      // The new window starts now, not at the old end: with a 10 s window that ended at second 10,
      // a request at second 27 opens one lasting until 37.
      e->resetAt = now + window_;
    }
    // All or nothing: with 2 tokens left, a request for 3 takes none.
    if (e->tokens < n) return {false, NonNegative(e->resetAt - now)};
    e->tokens -= n;
    return {true, Duration::zero()};
  }

  if (entries_.size() >= static_cast<std::size_t>(maxKeys_)) {
    evictExpiredLocked(now);
    if (entries_.size() >= static_cast<std::size_t>(maxKeys_)) {
      if (strategy_ == CapacityStrategy::RejectNew) return {false, window_};
      evictOldestLocked();
    }
  }
  // After any eviction above, which stands even though this request is refused.
  if (limit_ < n) return {false, window_};

  lru_.push_front(Entry{std::string(key), limit_ - n, now + window_, now});
  // The entry goes into the list first, because the index key must view the node's own string
  // rather than the caller's.
  entries_.emplace(lru_.front().key, lru_.begin());
  return {true, Duration::zero()};
}

PeekResult Limiter::Peek(std::string_view key) const {
  MutexLock lock(mu_);
  const Time now = clock_->Now();
  auto it = entries_.find(key);
  if (it == entries_.end()) return {limit_, Duration::zero()};
  const Entry& e = *it->second;
  if (now < e.resetAt) return {e.tokens, NonNegative(e.resetAt - now)};
  // An expired entry is reported as a full window but not renewed; the next AllowN does that.
  return {limit_, window_};
}

std::size_t Limiter::KeyCount() const {
  MutexLock lock(mu_);
  return entries_.size();
}

int Limiter::evictExpiredLocked(Time now) {
  int removed = 0;
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    if (now - it->lastSeen >= window_ || now >= it->resetAt) {
      entries_.erase(std::string_view(it->key));
      // The index entry is erased first, as its key views this node. erase gives the node after
      // it, from which the next step back reaches the one before.
      it = lru_.erase(it);
      ++removed;
    }
  }
  return removed;
}

void Limiter::evictOldestLocked() {
  if (lru_.empty()) return;
  // Dropping a key gives it a full window when it comes back; a key with no tokens left goes
  // only when every key is spent, so that many fresh keys cannot buy a refused client a fresh
  // window. Past evictExpiredLocked every key left is in its window.
  auto victim = std::prev(lru_.end());
  // From the back, with tokens 0, 3 and 1, the second key goes. If all are at 0 the search finds
  // none and the last key, chosen above, goes.
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    if (it->tokens > 0) {
      victim = it;
      break;
    }
  }
  entries_.erase(std::string_view(victim->key));
  lru_.erase(victim);
}

void Limiter::giveBack(std::string_view key) {
  MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The cap keeps the count from passing a full window.
    it->second->tokens = std::min(it->second->tokens + 1, limit_);
  }
}

DualLimiter::DualLimiter(int primary_limit, Duration primary_window, int secondary_limit,
                         Duration secondary_window, int max_keys, CapacityStrategy strategy,
                         Clock* clock)
    : primary_(primary_limit, primary_window, max_keys, strategy, clock),
      secondary_(secondary_limit, secondary_window, max_keys, strategy, clock) {}

Decision DualLimiter::Allow(std::string_view primary_key, std::string_view secondary_key) {
  MutexLock lock(mu_);
  const bool has_primary = !primary_key.empty();
  const bool has_secondary = !secondary_key.empty();
  if (has_primary) {
    PeekResult p = primary_.Peek(primary_key);
    if (p.remaining <= 0) return {false, p.wait};
  }
  if (has_secondary) {
    PeekResult s = secondary_.Peek(secondary_key);
    if (s.remaining <= 0) return {false, s.wait};
  }
  if (!has_primary && !has_secondary) return {false, Duration::zero()};
  if (has_primary) {
    Decision d = primary_.AllowN(primary_key, 1);
    // A new primary key can be refused here despite its peek, when a RejectNew table is full.
    // Nothing has been taken from the secondary yet, so there is nothing to undo.
    if (!d.admitted) return d;
  }
  if (has_secondary) {
    Decision d = secondary_.AllowN(secondary_key, 1);
    if (!d.admitted) {
      // The peek cannot foresee a new key refused at a full RejectNew table.
      if (has_primary) primary_.giveBack(primary_key);
      return d;
    }
  }
  return {true, Duration::zero()};
}

ConcurrencyLimiter::ConcurrencyLimiter(int max_concurrent) : maxConcurrent_(max_concurrent) {}

bool ConcurrencyLimiter::Acquire(std::string_view key) {
  if (key.empty()) return false;
  MutexLock lock(mu_);
  auto it = inFlight_.find(key);
  if (it == inFlight_.end()) {
    // A new key is inserted with a count of 1 without being compared to the cap, so a cap of zero
    // or less has to be refused here.
    if (maxConcurrent_ <= 0) return false;
    inFlight_.emplace(std::string(key), 1);
    return true;
  }
  if (it->second >= maxConcurrent_) return false;
  ++it->second;
  return true;
}

void ConcurrencyLimiter::Release(std::string_view key) {
  if (key.empty()) return;
  MutexLock lock(mu_);
  auto it = inFlight_.find(key);
  if (it == inFlight_.end()) return;
  // The last release removes the key, so the map holds only keys with requests in flight. With a
  // cap of 2, a third Acquire is refused until one Release brings the count from 2 to 1.
  if (it->second <= 1) {
    inFlight_.erase(it);
  } else {
    --it->second;
  }
}

int ConcurrencyLimiter::InFlight(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = inFlight_.find(key);
  return it == inFlight_.end() ? 0 : it->second;
}

}  // namespace brimoth::ratelimit
