// Every route each service registers is reached through the route table. The table sends path
// prefixes to services that route again, so a route a service adds below a prefix the table
// does not send to it passes the service's own tests and still answers the table's fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/brimoth-central/devices_wiring.hpp"
#include "cmd/brimoth-central/routes.hpp"
#include "src/base/clock.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/cliauth/service.hpp"
#include "src/central/cliauth/store_repository.hpp"
#include "src/central/devices/devices.hpp"
#include "src/central/enroll/service.hpp"
#include "src/central/enroll/store_repository.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/device_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/router.hpp"
#include "src/net/testing/http.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::central {
namespace {

// A stand-in for a service behind the table: it names itself in a header and serves nothing
// else, so an answer without the name came from somewhere else (a fallback or another service).
net::Handler ReachProbe(std::string name) {
  return [name = std::move(name)](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("X-Reached", name);
  };
}

// A path that `pattern` matches: each {name} segment and a trailing "*" become "p".
std::string ReachPath(std::string_view pattern) {
  std::string out;
  for (size_t start = 1; start <= pattern.size();) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(start, end - start);
    out += '/';
    out += segment == "*" || segment.starts_with('{') ? std::string_view("p") : segment;
    start = end + 1;
  }
  return out;
}

// The routes of a service whose handler is its own router.
std::vector<net::RouteInfo> RoutesOfRouter(const net::Handler& h) {
  const net::Router* router = h.target<net::Router>();
  if (router == nullptr) {
    ADD_FAILURE() << "the handler is not a router: list its routes another way";
    return {};
  }
  return router->Routes();
}

// The routes a service puts on a router it is given.
template <class Service>
std::vector<net::RouteInfo> RoutesRegisteredBy(Service& service) {
  net::Router router;
  service.RegisterRoutes(router);
  return router.Routes();
}

class RouteTableReachTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auth::Config ac;
    ac.Repository = std::make_shared<store::AuthRepository>(store());
    ac.Clock = &SystemClock();
    ac.PublicConsole = "https://console.test";
    ac.SessionKey = secret::Secret(std::string(32, 'k'));
    auto identity = auth::New(std::move(ac));
    ASSERT_THAT(identity, IsOk());
    identity_ = std::move(*identity);
    cliauth::Config cc;
    cc.Repository = cliauth::NewStoreRepository(store());
    auto cli = cliauth::Service::New(std::move(cc));
    ASSERT_THAT(cli, IsOk());
    cli_ = std::move(*cli);
    enroll::Config ec;
    ec.Repository = enroll::NewStoreRepository(store());
    auto enrollment = enroll::Service::New(std::move(ec));
    ASSERT_THAT(enrollment, IsOk());
    enroll_ = std::move(*enrollment);
    devices::Config dc;
    dc.Repository = devices::NewStoreRepository(store::NewDeviceRepository(store()));
    dc.Auth = devicesAuthenticator(identity_);
    auto pairing = devices::New(std::move(dc));
    ASSERT_THAT(pairing, IsOk());
    pairing_ = std::move(*pairing);
  }

  std::shared_ptr<auth::Auth> identity_;
  std::shared_ptr<cliauth::Service> cli_;
  std::shared_ptr<enroll::Service> enroll_;
  std::shared_ptr<devices::Service> pairing_;
};

TEST_F(RouteTableReachTest, EveryServiceRouteReachesItsService) {
  // The pairing service serves its routes bare and again below "/api/v1".
  std::vector<net::RouteInfo> pairing = RoutesRegisteredBy(*pairing_);
  for (net::RouteInfo route : RoutesRegisteredBy(*pairing_)) {
    route.pattern = "/api/v1" + route.pattern;
    pairing.push_back(std::move(route));
  }
  const std::vector<net::RouteInfo> identity = RoutesOfRouter(identity_->Handler());
  const std::vector<net::RouteInfo> cli = RoutesOfRouter(cli_->Handler());
  // Without a bearer credential, a route that both serve is the identity service's.
  std::vector<net::RouteInfo> cli_unshared;
  for (const net::RouteInfo& route : cli) {
    if (std::ranges::find(identity, route) == identity.end()) cli_unshared.push_back(route);
  }
  struct Service {
    std::string name;
    std::vector<net::RouteInfo> routes;
    net::testing::Fields headers;
  };
  const Service services[] = {
      {"auth", identity, {}},
      // As the CLI sends them: the bearer credential sends a "/me" or "/workspaces" path to the
      // CLI sign-in service instead of the identity service.
      {"cli", cli, {{"Authorization", "Bearer t"}}},
      // As the console sends them: it signs in with a cookie, never a bearer credential.
      {"cli", std::move(cli_unshared), {}},
      {"enroll", RoutesRegisteredBy(*enroll_), {}},
      // Not a browser navigation, which the console would answer.
      {"devices", std::move(pairing), {{"Accept", "application/json"}}},
  };
  net::testing::TestServer server(NewRouter(nullptr, ReachProbe("console"), {},
                                            {.auth = ReachProbe("auth"),
                                             .cli = ReachProbe("cli"),
                                             .enroll = ReachProbe("enroll"),
                                             .relay = ReachProbe("relay"),
                                             .devices = ReachProbe("devices")}));
  for (const Service& s : services) {
    SCOPED_TRACE(s.name + (s.headers.empty() ? "" : " with " + s.headers.front().first));
    EXPECT_FALSE(s.routes.empty());
    for (const net::RouteInfo& route : s.routes) {
      const std::string method = route.method.empty() ? "GET" : route.method;
      const std::string path = ReachPath(route.pattern);
      const net::testing::Response got = server.Do(method, path, s.headers);
      EXPECT_EQ(got.headers.Get("X-Reached"), s.name)
          << method << " " << path << " (" << route.pattern << ") answered " << got.status << ": "
          << got.body;
    }
  }
}

}  // namespace
}  // namespace brimoth::central
