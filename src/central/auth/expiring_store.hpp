// A small in-memory store of pending items (sign-in attempts, identity-change challenges,
// recovery tokens) keyed by the SHA-256 of the secret text that names each one, with the keys in
// issue order beside it so that expired items are dropped from the front.
//
// Not synchronised: the identity service guards every store together with its other in-memory
// state under its one mutex. Nothing here blocks or allocates beyond the items themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/base/clock.hpp"
#include "src/base/crypto.hpp"

namespace brimoth::auth {

// The key of a secret text: its SHA-256.
inline crypto::Digest SecretKey(std::string_view secret_text) {
  return crypto::Sha256(secret_text);
}

template <class V>
class ExpiringStore {
 public:
  using Key = crypto::Digest;

  struct Item {
    V value;
    Time expires;
  };

  // Adds an item (replacing one held under the same key) and appends its key to the issue
  // order. Callers issue items with a fixed lifetime, so that order is also expiry order.
  void Insert(const Key& key, V value, Time expires) {
    // Entries of taken items wait for their expiry, so a store whose items are taken (or pushed
    // out) fast would let the issue order grow with the rate of inserts; past twice the items
    // held it is cut back to the live entries, at a cost spread over the inserts that grew it.
    if (order_.size() >= 2 * items_.size() + kOrderSlack) compactOrder();
    const std::uint64_t seq = ++lastSeq_;
    items_.insert_or_assign(key, Held{Item{std::move(value), expires}, seq});
    order_.push_back(Entry{key, expires, seq});
  }

  // The item under `key`, expired or not (callers decide what an expired item means for them);
  // null when absent. The pointer is valid until the store is next changed.
  const Item* Find(const Key& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.item;
  }
  Item* Find(const Key& key) {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.item;
  }

  // Removes the item under `key` and gives it back; nullopt when absent. Its entry in the issue
  // order stays until it expires and is then skipped.
  std::optional<Item> Take(const Key& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    std::optional<Item> out(std::move(it->second.item));
    items_.erase(it);
    return out;
  }

  // Walks the issue order from its front while an entry's expiry is not after `now`, deleting
  // the item it names (one already taken is simply absent), and stops at the first entry that
  // expires after `now`. Returns the number of items deleted; `onDrop` sees each one first.
  std::size_t ExpireUntil(Time now) {
    return ExpireUntil(now, [](const V&) {});
  }
  template <class F>
  std::size_t ExpireUntil(Time now, F&& onDrop) {
    std::size_t deleted = 0;
    while (!order_.empty() && order_.front().expires <= now) {
      const Entry& e = order_.front();
      auto it = items_.find(e.key);
      // A key issued again after its first item was taken belongs to the newer entry.
      if (it != items_.end() && it->second.seq == e.seq) {
        onDrop(std::as_const(it->second.item.value));
        items_.erase(it);
        ++deleted;
      }
      order_.pop_front();
    }
    return deleted;
  }

  // Items held, expired ones included until a sweep drops them.
  std::size_t Size() const { return items_.size(); }
  // Entries of the issue order, taken items included until their expiry passes.
  std::size_t OrderSize() const { return order_.size(); }

 private:
  static constexpr std::size_t kOrderSlack = 64;

  struct Held {
    Item item;
    std::uint64_t seq;
  };
  struct Entry {
    Key key;
    Time expires;
    std::uint64_t seq;
  };
  // Keys are SHA-256 outputs, so any eight of their bytes are already a good hash.
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };

  void compactOrder() {
    std::deque<Entry> live;
    for (const Entry& e : order_) {
      auto it = items_.find(e.key);
      if (it != items_.end() && it->second.seq == e.seq) live.push_back(e);
    }
    order_.swap(live);
  }

  std::unordered_map<Key, Held, KeyHash> items_;
  std::deque<Entry> order_;
  std::uint64_t lastSeq_ = 0;
};

}  // namespace brimoth::auth
