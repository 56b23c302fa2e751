// The route table of the HTTP server: which service owns which path, the health check, and the
// fallbacks (a JSON 404 under "/api/", else the console).
#pragma once

#include <memory>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/central/api/client_address.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"
#include "src/net/server.hpp"

namespace brimoth::central {

// The health check's view of the database.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Status Ping(const Context& ctx) = 0;
};

// What the route table needs of the relay: its three request handlers.
class RelayHandlers {
 public:
  virtual ~RelayHandlers() = default;
  virtual void HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void HandleTicket(net::ResponseWriter& w, net::Request& r) = 0;
};

// The request handlers of the services behind the route table, in the order the table takes
// them. An empty handler means that service is absent, and its paths fall to the fallbacks.
struct ServiceHandlers {
  net::Handler auth{};     // identity service
  net::Handler cli{};      // CLI sign-in service
  net::Handler enroll{};   // enrollment service
  net::Handler relay{};    // relay route handler (relayRouteHandler)
  net::Handler devices{};  // pairing service
};

// The one request handler of the server. `pinger` and `console` may be null; a default Logger
// logs nothing. `console` must never block (it answers from memory): the fallbacks and the
// console's navigations are declared never to block (net::Router::NeverBlocks), every service
// route and the health check may.
net::Router NewRouter(std::shared_ptr<Pinger> pinger, net::Handler console, Logger logger,
                      ServiceHandlers services);

net::ServerOptions ServerOptionsFor(net::Router routes, api::TrustedProxies trusted, Logger logger);

// GET /healthz: 200 {"status":"ok"} when the database answers a ping within 3 s, else 503
// {"status":"unavailable"}.
net::Handler HealthzHandler(std::shared_ptr<Pinger> pinger, Logger logger);

// A browser navigation: GET or HEAD whose first Accept value contains "text/html".
bool isHTMLNavigation(const net::Request& r);

// Sends the relay's socket and ticket paths to the relay; any other path below the relay's
// prefixes answers the plain-text 404.
net::Handler relayRouteHandler(std::shared_ptr<RelayHandlers> relay);

// Requests with a "Bearer " credential go to the CLI sign-in service, the rest to `auth`.
net::Handler bearerSwitchHandler(net::Handler cli, net::Handler auth);

// Browser navigations outside "/api/" go to the console, the rest to the pairing service.
net::Handler consoleFallbackHandler(net::Handler console, net::Handler devices);

// Unmatched paths: the JSON 404 under "/api/", else the console, else the plain-text 404.
net::Handler notFoundHandler(net::Handler console);

}  // namespace brimoth::central
