#include "cmd/brimoth-central/routes.hpp"

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "src/central/api/api.hpp"
#include "src/net/router.hpp"
#include "src/net/server_errors.hpp"

namespace brimoth::central {

namespace {

using namespace std::chrono_literals;

constexpr auto kHealthzTimeout = 3s;
constexpr auto kReadHeaderTimeout = 5s;
constexpr std::string_view kHealthOK = R"({"status":"ok"})";
constexpr std::string_view kHealthUnavailable = R"({"status":"unavailable"})";

void HandleAll(const net::RouteGroup& routes, std::initializer_list<std::string_view> patterns,
               const net::Handler& h) {
  for (std::string_view p : patterns) routes.Handle(p, h);
}

// The requests of a pairing path that the console answers (from memory) instead of the pairing
// service: browser navigations outside "/api/".
bool consoleAnswers(const net::Request& r) {
  return isHTMLNavigation(r) && !r.path.starts_with("/api/");
}

}  // namespace

net::Handler HealthzHandler(std::shared_ptr<Pinger> pinger, Logger logger) {
  return [pinger = std::move(pinger), logger = std::move(logger)](net::ResponseWriter& w,
                                                                  net::Request& r) {
    auto [ctx, cancel] = WithTimeout(r.ctx, kHealthzTimeout);
    w.Header().Set("Content-Type", "application/json");
    if (!pinger) {
      logger.Error("healthz check failed: database pinger is nil");
      w.WriteHeader(503);
      w.Write(kHealthUnavailable);
      cancel();
      return;
    }
    Status st = pinger->Ping(ctx);
    cancel();
    if (!st) {
      logger.Error("healthz check failed: database ping error", {{"err", st.error()}});
      w.WriteHeader(503);
      w.Write(kHealthUnavailable);
      return;
    }
    w.WriteHeader(200);
    w.Write(kHealthOK);
  };
}

bool isHTMLNavigation(const net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  return r.headers.Get("Accept").find("text/html") != std::string_view::npos;
}

net::Handler relayRouteHandler(std::shared_ptr<RelayHandlers> relay) {
  return [relay = std::move(relay)](net::ResponseWriter& w, net::Request& r) {
    const std::string& p = r.path;
    if (p == "/v1/node") {
      relay->HandleNodeWebSocket(w, r);
    } else if (p == "/v1/session") {
      relay->HandleSessionWebSocket(w, r);
    } else if (p == "/relay/ticket" || p == "/api/v1/relay/ticket") {
      relay->HandleTicket(w, r);
    } else {
      net::WriteNotFound(w);
    }
  };
}

net::Handler bearerSwitchHandler(net::Handler cli, net::Handler auth) {
  return [cli = std::move(cli), auth = std::move(auth)](net::ResponseWriter& w, net::Request& r) {
    // The scheme is matched exactly: the CLI always sends "Bearer ", and anything else is a
    // browser's (cookie) request for the identity service.
    if (r.headers.Get("Authorization").starts_with("Bearer ")) {
      cli(w, r);
    } else {
      auth(w, r);
    }
  };
}

net::Handler consoleFallbackHandler(net::Handler console, net::Handler devices) {
  return [console = std::move(console), devices = std::move(devices)](net::ResponseWriter& w,
                                                                      net::Request& r) {
    // The console has client-side routes of the same names as the pairing paths; a reload of
    // such a page must get the page, not the API.
    if (consoleAnswers(r)) {
      console(w, r);
    } else {
      devices(w, r);
    }
  };
}

net::Handler notFoundHandler(net::Handler console) {
  return [console = std::move(console)](net::ResponseWriter& w, net::Request& r) {
    if (r.path.starts_with("/api/")) {
      api::WriteError(w, 404, "not_found", "errors.not_found", {},
                      {.with_args = false,
                       .trailing_newline = false,
                       .content_type = api::kContentTypeJSONUTF8,
                       .no_store = false});
    } else if (console) {
      console(w, r);
    } else {
      net::WriteNotFound(w);
    }
  };
}

net::Router NewRouter(std::shared_ptr<Pinger> pinger, net::Handler console, Logger logger,
                      ServiceHandlers services) {
  const net::Handler& auth = services.auth;
  const net::Handler& cli = services.cli;
  const net::Handler& enroll = services.enroll;
  const net::Handler& relay = services.relay;
  const net::Handler& devices = services.devices;

  // Registered in this order on purpose: a pattern registered again replaces the earlier
  // handler, so the bearer switch takes "/workspaces/*" over from the CLI service.
  net::Router router;
  // Every server error of a service leaves one record; the health check writes its own.
  const net::RouteGroup routes = router.With({net::LogServerErrors(logger)});
  router.Get("/healthz", HealthzHandler(std::move(pinger), logger));
  if (enroll) {
    HandleAll(routes, {"/enroll", "/enroll/*", "/api/v1/enroll", "/api/v1/enroll/*"}, enroll);
  }
  if (devices) {
    // Only the console's share of these paths is answered without a worker: the pairing
    // service reads storage.
    const net::RouteGroup group = console ? routes.NeverBlocking(consoleAnswers) : routes;
    net::Handler h = console ? consoleFallbackHandler(console, devices) : devices;
    HandleAll(group,
              {"/devices/*", "/api/v1/devices/*", "/workspaces/{ws}/devices",
               "/api/v1/workspaces/{ws}/devices"},
              h);
  }
  if (relay) {
    // The two sockets are taken over on the connection's own thread, with no hop to a worker
    // and back: their handlers check, take the socket and start its task, and the relay hands
    // what needs storage to its own executor. Tickets are read and written in storage.
    HandleAll(routes.NeverBlocking(), {"/v1/node", "/v1/session"}, relay);
    HandleAll(routes,
              {"/relay/ticket", "/relay/ticket/*", "/api/v1/relay/ticket", "/api/v1/relay/ticket/*",
               "/relay/*", "/api/v1/relay/*"},
              relay);
  }
  if (cli) {
    HandleAll(routes,
              {"/cli/*", "/api/v1/cli/*", "/me/cli-tokens", "/me/cli-tokens/*",
               "/api/v1/me/cli-tokens", "/api/v1/me/cli-tokens/*", "/version", "/api/v1/version",
               "/workspaces/*", "/api/v1/workspaces/*", "/nodes/*", "/api/v1/nodes/*"},
              cli);
  }
  if (auth) {
    HandleAll(routes, {"/api/v1/auth/*", "/api/v1/dev/*"}, auth);
    net::Handler h = cli ? bearerSwitchHandler(cli, auth) : auth;
    HandleAll(
        routes,
        {"/api/v1/me", "/api/v1/me/*", "/me", "/me/*", "/api/v1/workspaces/*", "/workspaces/*"}, h);
  }
  // Every fallback answers from memory: the 404s, the console, and the router's own 405.
  router.NotFound(net::LogServerErrors(logger)(notFoundHandler(std::move(console))),
                  /*never_blocks=*/true);
  return router;
}

net::ServerOptions ServerOptionsFor(net::Router routes, api::TrustedProxies trusted,
                                    Logger logger) {
  net::ServerOptions o;
  o.never_blocks = [routes](const net::Request& r) { return routes.NeverBlocks(r); };
  // A proxy carries many clients: its connections and bodies count only in the server's totals.
  o.trusted_proxies = trusted.Prefixes();
  // Every reader of the client address (limits, records, locations) takes it from here.
  o.handler = api::ClientAddressMiddleware(std::move(trusted))(std::move(routes));
  o.read_header_timeout = kReadHeaderTimeout;
  o.logger = std::move(logger);
  return o;
}

}  // namespace brimoth::central
