/*
 * Puts rate limits in front of HTTP handlers. A middleware takes a key from the request (an id, a
 * hashed session or the client's address key), asks one of the manager's limiters about it, and
 * then either calls the next handler or answers 429. The key functions try their sources in a
 * fixed order and give "" when nothing is found, which lets the caller fall back to the address.
 * Handlers built here keep references to the manager and its limiters, so the manager must outlive
 * them and any router that holds them, and handlers built over the same limiter share its counts.
 */
#include "src/central/ratelimit/manager.hpp"

#include <chrono>
#include <optional>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/text.hpp"
#include "src/net/cookie.hpp"
#include "src/net/query.hpp"

namespace brimoth::ratelimit {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Calling an empty std::function throws, so a missing key function is turned into "", the same
// answer as a function that found nothing.
std::string FromFn(const ExtractKeyFunc& fn, net::Request& r) { return fn ? fn(r) : std::string(); }

void NotImplemented(net::ResponseWriter& w, net::Request&) { w.WriteHeader(501); }

}  // namespace

// On the first return `raw` is left untouched, so callers may read it only when the result is
// nullopt. It is a view, and both callers copy it into a string before they return.
std::optional<IPAddr> IPExtractor::client(const net::Request& r, std::string_view& raw) const {
  if (const auto* c = r.Value<api::ClientAddress>()) return c->addr;
  raw = api::PeerHost(r);
  auto peer = ParseIP(raw);
  if (!peer) return std::nullopt;
  return api::ForwardedClient(*peer, r.headers, trusted_);
}

std::string IPExtractor::ExtractIP(const net::Request& r) const {
  std::string_view raw;
  std::optional<IPAddr> ip = client(r, raw);
  return ip ? ip->String() : std::string(raw);
}

// Takes the same path as ExtractIP and differs only in the last step: 2001:db8:5:5::1 gives the
// key 2001:db8:5:5::/64, so moving about inside that block does not change the key.
std::string IPExtractor::ExtractKey(const net::Request& r) const {
  std::string_view raw;
  std::optional<IPAddr> ip = client(r, raw);
  return ip ? api::AddressKey(*ip) : std::string(raw);
}

// Stops at the first bad entry and returns its error, so a list is taken whole or not at all.
Result<IPExtractor> NewIPExtractor(const std::vector<std::string>& trusted_proxies) {
  std::vector<IPPrefix> prefixes;
  for (const std::string& raw : trusted_proxies) {
    const std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::string text(trimmed);
    if (text.find('/') == std::string::npos) {
      auto ip = ParseIP(text);
      if (!ip) {
        return Fail(Error::WithCauses(
            "invalid trusted proxy IP " + QuoteText(trimmed) + ": " + ip.error().Message(),
            {ip.error()}));
      }
      text = ip->String() + "/" + std::to_string(ip->BitLen());
    }
    // The completed text may still fail (an address with a zone); the message shows what the
    // operator wrote.
    auto prefix = ParsePrefix(text);
    if (!prefix) {
      return Fail(Error::WithCauses(
          "invalid trusted proxy CIDR " + QuoteText(trimmed) + ": " + prefix.error().Message(),
          {prefix.error()}));
    }
    prefixes.push_back(std::move(*prefix));
  }
  return IPExtractor(std::move(prefixes));
}

std::string hashKey(std::string_view key) {
  // The digest of an empty text is itself not empty. Without this check all clients with no
  // session would be counted together as one session instead of by address alone.
  if (key.empty()) return {};
  return enc::Hex(crypto::Sha256(key));
}

// Path parameters come before the query, even under the fallback name: with a path `id` of "pid"
// and a query `enroll_id` of "q", the key is "pid". An empty value counts as absent, so the search
// goes on.
std::string extractPollKey(net::Request& r, const ExtractKeyFunc& fn, std::string_view param) {
  if (std::string k = FromFn(fn, r); !k.empty()) return k;
  if (std::string_view v = r.Param(param); !v.empty()) return std::string(v);
  if (std::string_view v = r.Param("id"); !v.empty()) return std::string(v);
  if (std::string v = net::QueryValue(r.raw_query, param); !v.empty()) return v;
  return net::QueryValue(r.raw_query, "id");
}

std::string extractSessionKey(net::Request& r, const ExtractKeyFunc& fn) {
  std::string k = FromFn(fn, r);
  if (k.empty()) k = net::CookieValue(r, "__Host-brimoth_sess");
  if (k.empty()) k = net::CookieValue(r, "session");
  if (k.empty()) k = net::QueryValue(r.raw_query, "session");
  // Hashing comes after the choice, so a session id gives the same key whichever source carried
  // it, and what the service's function returns is hashed as well.
  return hashKey(k);
}

// Only the service's key function can name the user: a user id sent by the client itself
// would let every request choose a fresh key and so escape the limit.
std::string extractUserKey(net::Request& r, const ExtractKeyFunc& fn) { return FromFn(fn, r); }

// As for users, no node id is taken from what the client writes freely: neither a header nor
// the query ("/v1/node?node_id=<anything new>" would be a fresh key on every attempt). Path
// parameters stay, since a route with one names the node it serves.
std::string extractNodeKey(net::Request& r, const ExtractKeyFunc& fn) {
  // The more specific path name `node_id` wins over `id`. With neither in the route the result is
  // "", and RelayNodeMiddleware then counts by address.
  if (std::string k = FromFn(fn, r); !k.empty()) return k;
  if (std::string_view v = r.Param("node_id"); !v.empty()) return std::string(v);
  return std::string(r.Param("id"));
}

void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view msg_key,
                const api::Args& args, Duration wait) {
  api::WriteErrorRetryAfter(w, status, code, msg_key, args, wait);
}

void WriteRateLimited(net::ResponseWriter& w, Duration wait) {
  WriteError(w, 429, "RATE_LIMITED", "errors.rate_limited", {}, wait);
}

void WriteSlowDown(net::ResponseWriter& w, Duration wait) {
  WriteError(w, 429, "slow_down", "errors.slow_down", {}, wait);
}

// Members are initialized in the order of their declaration, so `clock_` must stay declared above
// the limiters that receive it here. `max_keys` caps each rate table separately. In the two lookup
// limiters the first pair of numbers is for the session and the second for the address: 5 per
// minute and 30 per hour.
Manager::Manager(Clock* clock, IPExtractor extractor, int max_keys, CapacityStrategy strategy)
    : clock_(clock != nullptr ? clock : &SystemClock()),
      extractor_(std::move(extractor)),
      Enroll(10, hours(1), max_keys, strategy, clock_),
      EnrollPoll(1, seconds(3), max_keys, strategy, clock_),
      EnrollLookup(5, minutes(1), 30, hours(1), max_keys, strategy, clock_),
      CLIAuthorize(10, hours(1), max_keys, strategy, clock_),
      CLIPoll(1, seconds(3), max_keys, strategy, clock_),
      CLILookup(5, minutes(1), 30, hours(1), max_keys, strategy, clock_),
      BearerToken(60, minutes(1), max_keys, strategy, clock_),
      DevicesPending(10, hours(1), max_keys, strategy, clock_),
      DevicesPendingConcurrency(3),
      RelayTicket(60, minutes(1), max_keys, strategy, clock_),
      RelayNode(30, minutes(1), max_keys, strategy, clock_) {}

// The manager is built on the heap and handed out by pointer because it can be neither copied nor
// moved, and its middlewares capture its address.
Result<std::unique_ptr<Manager>> NewManager(Clock* clock,
                                            const std::vector<std::string>& trusted_proxies,
                                            int max_keys, CapacityStrategy strategy) {
  auto extractor = NewIPExtractor(trusted_proxies);
  if (!extractor) return Fail(Error::Wrap("ratelimit: create ip extractor", extractor.error()));
  if (max_keys <= 0) max_keys = kDefaultMaxKeys;
  return std::make_unique<Manager>(clock, std::move(*extractor), max_keys, strategy);
}

// Works in two layers: the outer function receives the next handler, the inner one runs per
// request. The limiter is captured by reference, so all handlers made from it spend the same
// tokens, while `key` is copied into the inner one because the outer one may be applied more than
// once.
net::Middleware Manager::Single(Limiter& limiter, std::function<std::string(net::Request&)> key,
                                void (*refuse)(net::ResponseWriter&, Duration)) {
  return [&limiter, key = std::move(key), refuse](net::Handler next) -> net::Handler {
    return
        [&limiter, key, refuse, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
          // The token is spent before the handler runs and is not given back if the handler fails.
          Decision d = limiter.Allow(key(r));
          if (!d.admitted) {
            refuse(w, d.wait);
            return;
          }
          next(w, r);
        };
  };
}

// Unlike the other middlewares it does not replace a missing session key by the address; it passes
// both sides on as they are. When both are empty the limiter refuses with a zero wait, so that 429
// has no Retry-After.
net::Middleware Manager::Dual(DualLimiter& limiter, ExtractKeyFunc fn) {
  return [this, &limiter, fn = std::move(fn)](net::Handler next) -> net::Handler {
    return [this, &limiter, fn, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      // Without a session the address side alone decides.
      Decision d = limiter.Allow(extractSessionKey(r, fn), extractor_.ExtractKey(r));
      if (!d.admitted) {
        WriteRateLimited(w, d.wait);
        return;
      }
      next(w, r);
    };
  };
}

net::Middleware Manager::EnrollMiddleware() {
  return Single(
      Enroll, [this](net::Request& r) { return extractor_.ExtractKey(r); }, WriteRateLimited);
}

net::Middleware Manager::CLIAuthorizeMiddleware() {
  return Single(
      CLIAuthorize, [this](net::Request& r) { return extractor_.ExtractKey(r); }, WriteRateLimited);
}

net::Middleware Manager::EnrollPollMiddleware(ExtractKeyFunc fn) {
  return Single(
      EnrollPoll,
      [this, fn = std::move(fn)](net::Request& r) {
        std::string k = extractPollKey(r, fn, "enroll_id");
        // Ids and address keys share one table, so a poll without an id spends the count of its
        // address, apart from the counts of ids polled from there.
        return k.empty() ? extractor_.ExtractKey(r) : k;
      },
      WriteSlowDown);
}

net::Middleware Manager::CLIPollMiddleware(ExtractKeyFunc fn) {
  return Single(
      CLIPoll,
      [this, fn = std::move(fn)](net::Request& r) {
        std::string k = extractPollKey(r, fn, "cli_req_id");
        return k.empty() ? extractor_.ExtractKey(r) : k;
      },
      WriteSlowDown);
}

net::Middleware Manager::EnrollLookupMiddleware(ExtractKeyFunc fn) {
  return Dual(EnrollLookup, std::move(fn));
}

net::Middleware Manager::CLILookupMiddleware(ExtractKeyFunc fn) {
  return Dual(CLILookup, std::move(fn));
}

net::Middleware Manager::DevicesPendingMiddleware(ExtractKeyFunc fn) {
  return [this, fn = std::move(fn)](net::Handler next) -> net::Handler {
    return [this, fn, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      std::string key = extractUserKey(r, fn);
      if (key.empty()) key = extractor_.ExtractKey(r);
      // The slot is taken before the rate is asked, so a request refused here spends none of the
      // 10 tokens. Nobody can tell when a slot will come free, hence the zero wait and no
      // Retry-After.
      if (!DevicesPendingConcurrency.Acquire(key)) {
        WriteRateLimited(w, Duration::zero());
        return;
      }
      // The slot comes back on every way out, an exception from the handler included.
      struct Slot {
        ConcurrencyLimiter& limiter;
        // A reference is enough: `key` is declared before `slot`, so it is destroyed after the
        // release. `slot` exists only once Acquire has succeeded, which keeps the releases paired.
        const std::string& key;
        ~Slot() { limiter.Release(key); }
      } slot{DevicesPendingConcurrency, key};
      Decision d = DevicesPending.Allow(key);
      if (!d.admitted) {
        WriteRateLimited(w, d.wait);
        return;
      }
      next(w, r);
    };
  };
}

net::Middleware Manager::RelayTicketMiddleware(ExtractKeyFunc fn) {
  return Single(
      RelayTicket,
      [this, fn = std::move(fn)](net::Request& r) {
        std::string k = extractUserKey(r, fn);
        return k.empty() ? extractor_.ExtractKey(r) : k;
      },
      WriteRateLimited);
}

net::Middleware Manager::RelayNodeMiddleware(ExtractKeyFunc fn) {
  return Single(
      RelayNode,
      [this, fn = std::move(fn)](net::Request& r) {
        std::string k = extractNodeKey(r, fn);
        return k.empty() ? extractor_.ExtractKey(r) : k;
      },
      WriteRateLimited);
}

// The middlewares are made without key functions here, so "/devices/pending" and "/relay/ticket"
// count by client address, and the lookups find a session only in the cookies or the query.
void Manager::RegisterRoutes(net::Router& router, net::Handler enroll, net::Handler enroll_poll,
                             net::Handler enroll_lookup, net::Handler cli_authorize,
                             net::Handler cli_poll, net::Handler cli_lookup,
                             net::Handler devices_pending, net::Handler relay_ticket,
                             net::Handler relay_node) {
  // An empty handler would throw when called. Replacing it inside the middleware means that a
  // request to an unfinished route still spends a token before its 501.
  auto orMissing = [](net::Handler h) -> net::Handler {
    return h ? std::move(h) : net::Handler(NotImplemented);
  };
  router.Post("/enroll", EnrollMiddleware()(orMissing(std::move(enroll))));
  router.Post("/enroll/poll", EnrollPollMiddleware()(orMissing(std::move(enroll_poll))));
  router.Get("/enroll/lookup", EnrollLookupMiddleware()(orMissing(std::move(enroll_lookup))));
  router.Post("/cli/authorize", CLIAuthorizeMiddleware()(orMissing(std::move(cli_authorize))));
  router.Post("/cli/poll", CLIPollMiddleware()(orMissing(std::move(cli_poll))));
  router.Get("/cli/lookup", CLILookupMiddleware()(orMissing(std::move(cli_lookup))));
  router.Post("/devices/pending",
              DevicesPendingMiddleware()(orMissing(std::move(devices_pending))));
  router.Post("/relay/ticket", RelayTicketMiddleware()(orMissing(std::move(relay_ticket))));
  // Handle rather than Get or Post: this route takes any method, and all of them draw on the same
  // 30 per minute.
  router.Handle("/v1/node", RelayNodeMiddleware()(orMissing(std::move(relay_node))));
}

}  // namespace brimoth::ratelimit
