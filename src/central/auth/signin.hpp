// Pieces of provider sign-in that need neither the network nor storage: the return address
// check, the opaque secrets and the PKCE challenge, and the per-address start buckets.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/clock.hpp"
#include "src/base/crypto.hpp"
#include "src/central/auth/expiring_store.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::auth {

// A pending sign-in or identity link, held under the SHA-256 of its state text for 600 s (the
// store that holds it keeps its expiry).
struct attempt {
  std::string provider;  // "github" or "google"
  std::string next;      // the absolute URL to return to, from SafeNext
  std::string linkUser;  // the user id of a link started by a signed-in user; empty for a sign-in
  crypto::Digest changeHash{};  // the identity change a link belongs to; zero for a sign-in
  secret::Secret verifier;      // the PKCE code verifier
  secret::Secret binding;       // the value of the binding cookie
  // Set by the table that holds it: the address key of the client that started it, and its
  // place in the issue order.
  std::string address;
  std::uint64_t seq = 0;
};

// Who the provider says signed in.
struct providerIdentity {
  std::string Provider;
  std::string Subject;  // the provider's stable user id
  std::string Email;    // verified by the provider
};

// A member of a provider's JSON answer, matched by name without regard to ASCII case; of several
// such the last one, as a member sent twice counts once, the later. Null when absent.
const boost::json::value* FindMemberFold(const boost::json::object& o, std::string_view name);

// Unpadded base64url of 32 fresh random bytes (43 characters): the form of sign-in states,
// binding cookies, PKCE verifiers and the other opaque secrets of the service.
std::string NewOpaqueSecret();

// The PKCE S256 challenge of a verifier: unpadded base64url of the SHA-256 of its text.
std::string CodeChallenge(const secret::Secret& verifier);

// The absolute URL a sign-in returns to, for the `next` text of its start, on the console's
// `origin` (scheme "://" host, as the service computed it). Empty means the origin's "/". The
// text must be a strict RFC 3986 reference (no blanks, control or non-ASCII bytes), without a
// backslash, user information or a leading "//"; it is resolved against origin + "/" with dot
// segments removed, and the result's scheme "://" host[:port] must equal `origin` exactly.
// Returns the resolved URL in its percent-encoded form, fit for a Location header; nullopt
// when refused.
std::optional<std::string> SafeNext(std::string_view origin, std::string_view next);

// One token bucket per client address key (api::AddressKey: an IPv6 client by its /64) for
// sign-in starts: 30 tokens, refilled at 0.5 a second with fractions kept, one taken per start.
// Buckets idle for more than an hour are dropped before a new one is made once more than 5000
// exist, and by Sweep. At most 10,000 are kept, so that a client with many addresses cannot grow
// the table without bound: when full, the least recently seen bucket that holds a token by now
// goes, and an empty one only when every bucket is empty, so that many fresh addresses cannot
// buy a refused client a full bucket.
//
// Not synchronised: the identity service calls it under its one mutex.
class StartBuckets {
 public:
  static constexpr double kCapacity = 30;
  static constexpr double kRefillPerSecond = 0.5;
  static constexpr std::size_t kSweepAbove = 5000;
  static constexpr std::size_t kMaxBuckets = 10000;
  static constexpr Duration kIdle = std::chrono::hours(1);

  // Takes one token from the address's bucket (made full when absent); false when it holds
  // less than one, in which case nothing is taken.
  bool Allow(std::string_view address, Time now);

  // Drops every bucket whose last use lies more than an hour before `now`; returns how many.
  std::size_t Sweep(Time now);

  std::size_t Size() const { return index_.size(); }
  bool Has(std::string_view address) const { return index_.contains(address); }

 private:
  struct Bucket {
    std::string address;
    double tokens;
    Time lastSeen;
  };
  using List = std::list<Bucket>;

  bool idle(const Bucket& b, Time now) const { return now - b.lastSeen > kIdle; }
  // The bucket to drop from a full table.
  List::iterator victim(Time now);
  void erase(List::iterator it);

  List lru_;  // most recently used at the front
  // Keys view the addresses inside the list nodes, which never move.
  std::unordered_map<std::string_view, List::iterator> index_;
};

// The pending sign-in and link attempts, each held under the key of its state text beside the
// address key of the client that started it. A table that is full makes room for a new attempt
// by dropping the oldest attempt of the address that holds the most (of several such, the one
// whose oldest attempt is oldest): whoever fills the table from a few addresses pushes out their
// own attempts, never those of a client that holds fewer, so a new client can always start.
//
// Not synchronised: the identity service calls it under its one mutex.
class AttemptTable {
 public:
  using Key = crypto::Digest;
  using Item = ExpiringStore<attempt>::Item;

  // Adds `a` (its `address` set by the caller) under `key`, first dropping one attempt as above
  // when `max` or more are held; gives back the dropped one. Callers give every attempt the same
  // lifetime, so that issue order is also expiry order.
  std::optional<attempt> Insert(const Key& key, attempt a, Time expires, std::size_t max);
  // Null when absent; valid until the table is next changed.
  const Item* Find(const Key& key) const { return store_.Find(key); }
  std::optional<attempt> Take(const Key& key);
  // Drops the attempts that expired by `now`; returns how many.
  std::size_t ExpireUntil(Time now);

  std::size_t Size() const { return store_.Size(); }
  // The attempts that `address` holds.
  std::size_t Holding(const std::string& address) const;

 private:
  void forget(const attempt& a);

  ExpiringStore<attempt> store_;
  // The keys each address holds, by issue order.
  std::unordered_map<std::string, std::map<std::uint64_t, Key>> byAddress_;
  std::uint64_t lastSeq_ = 0;
};

}  // namespace brimoth::auth
