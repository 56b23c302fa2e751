// The rate-limit manager: every named limiter of one group of services, the client-address
// extractor, one middleware per limited route, a standard route set behind them, and the JSON
// error answers of a refusal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/ratelimit/limiter.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"

namespace brimoth::ratelimit {

// The client address of a request: the one ClientAddressMiddleware put on it when it did (the
// server's own trusted proxies), else the TCP peer, unless the peer is one of this extractor's
// trusted proxies, in which case X-Forwarded-For is read as api::ForwardedClient reads it.
class IPExtractor {
 public:
  IPExtractor() = default;
  explicit IPExtractor(std::vector<IPPrefix> trusted) : trusted_(std::move(trusted)) {}

  // Never fails: an unparsable peer address is given back trimmed, and the empty peer address
  // gives the empty text. Parsed addresses come back in canonical text.
  std::string ExtractIP(const net::Request& r) const;
  // The key the per-address limits count the client under (api::AddressKey: an IPv6 client by
  // its /64); an unparsable peer address keys as ExtractIP gives it.
  std::string ExtractKey(const net::Request& r) const;

  const std::vector<IPPrefix>& trustedProxies() const { return trusted_.Prefixes(); }

 private:
  // The client address; nullopt, with `raw` the trimmed peer text, when the peer does not parse.
  std::optional<IPAddr> client(const net::Request& r, std::string_view& raw) const;
  api::TrustedProxies trusted_;
};

// Each text is an address or a prefix; blank texts are skipped.
Result<IPExtractor> NewIPExtractor(const std::vector<std::string>& trusted_proxies);

// A key taken from a request by the service that mounts a middleware; "" means none found.
using ExtractKeyFunc = std::function<std::string(net::Request&)>;

// The lower-case hex SHA-256 of a key, so that secrets such as session ids are not kept as
// table keys; "" stays "".
std::string hashKey(std::string_view key);

// Each tries its sources in order and gives the first non-empty one, or "". `fn` may be empty.
std::string extractPollKey(net::Request& r, const ExtractKeyFunc& fn, std::string_view param);
std::string extractSessionKey(net::Request& r, const ExtractKeyFunc& fn);
std::string extractUserKey(net::Request& r, const ExtractKeyFunc& fn);
std::string extractNodeKey(net::Request& r, const ExtractKeyFunc& fn);

// The JSON error answer of the rate-limit layer, api::WriteErrorRetryAfter: Content-Type
// application/json, a Retry-After of the wait in whole seconds rounded up (at least 1) when the
// wait is above zero, then the status and {"error":{"code":…,"msg_key":…,"args":{…}}} with a
// line end; no Cache-Control.
void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view msg_key,
                const api::Args& args, Duration wait);
// 429 "RATE_LIMITED" / "errors.rate_limited".
void WriteRateLimited(net::ResponseWriter& w, Duration wait);
// 429 "slow_down" / "errors.slow_down", the answer to a poll that comes too soon.
void WriteSlowDown(net::ResponseWriter& w, Duration wait);

class Manager {
 public:
  Manager(Clock* clock, IPExtractor extractor, int max_keys, CapacityStrategy strategy);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

 private:
  Clock* clock_;
  IPExtractor extractor_;

 public:
  // The limiters; services may call them directly (the bearer-token check, the pairing
  // request).
  Limiter Enroll;                                // 10 per hour
  Limiter EnrollPoll;                            // 1 per 3 seconds
  DualLimiter EnrollLookup;                      // 5 per minute and 30 per hour
  Limiter CLIAuthorize;                          // 10 per hour
  Limiter CLIPoll;                               // 1 per 3 seconds
  DualLimiter CLILookup;                         // 5 per minute and 30 per hour
  Limiter BearerToken;                           // 60 per minute
  Limiter DevicesPending;                        // 10 per hour
  ConcurrencyLimiter DevicesPendingConcurrency;  // 3 in flight
  Limiter RelayTicket;                           // 60 per minute
  Limiter RelayNode;                             // 30 per minute

  const IPExtractor& extractor() const { return extractor_; }
  std::string ExtractIP(const net::Request& r) const { return extractor_.ExtractIP(r); }

  // Wherever a middleware below keys on the client address, it counts the client under its
  // address key (IPExtractor::ExtractKey: an IPv6 client by its /64).
  // Client address.
  net::Middleware EnrollMiddleware();
  net::Middleware CLIAuthorizeMiddleware();
  // The poll key (request id), else the client address; refusals are "slow_down".
  net::Middleware EnrollPollMiddleware(ExtractKeyFunc fn = {});
  net::Middleware CLIPollMiddleware(ExtractKeyFunc fn = {});
  // Session key and client address, both through the dual limiter.
  net::Middleware EnrollLookupMiddleware(ExtractKeyFunc fn = {});
  net::Middleware CLILookupMiddleware(ExtractKeyFunc fn = {});
  // The user key, else the client address; at most three in flight per key, then the rate.
  net::Middleware DevicesPendingMiddleware(ExtractKeyFunc fn = {});
  net::Middleware RelayTicketMiddleware(ExtractKeyFunc fn = {});
  // The node key, else the client address.
  net::Middleware RelayNodeMiddleware(ExtractKeyFunc fn = {});

  // Mounts the standard limited routes, each behind its middleware. A missing handler answers
  // 501 with an empty body, after its middleware admitted the request.
  void RegisterRoutes(net::Router& router, net::Handler enroll, net::Handler enroll_poll,
                      net::Handler enroll_lookup, net::Handler cli_authorize, net::Handler cli_poll,
                      net::Handler cli_lookup, net::Handler devices_pending,
                      net::Handler relay_ticket, net::Handler relay_node);

 private:
  net::Middleware Single(Limiter& limiter, std::function<std::string(net::Request&)> key,
                         void (*refuse)(net::ResponseWriter&, Duration));
  net::Middleware Dual(DualLimiter& limiter, ExtractKeyFunc fn);
};

// A null clock becomes the system clock and a key cap of zero or less 10000. Fails only on a
// bad trusted-proxy text: "ratelimit: create ip extractor: …".
Result<std::unique_ptr<Manager>> NewManager(Clock* clock,
                                            const std::vector<std::string>& trusted_proxies,
                                            int max_keys, CapacityStrategy strategy);

}  // namespace brimoth::ratelimit
