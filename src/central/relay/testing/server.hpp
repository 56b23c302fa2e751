// Test support: a relay behind a real server on a loopback port, set up and taken down as every
// relay test over sockets needs it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "src/base/testing/matchers.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/relay.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::relay::testing {

class RelayServer {
 public:
  using Route = std::function<void(Relay&, net::ResponseWriter&, net::Request&)>;
  using Tune = std::function<void(Relay::State::nodeTimers&)>;

  // A relay of `c` whose timers `tune` sets before the server starts (so no socket reads them
  // meanwhile), every request answered by `route`, on a server of `options` (the handler set
  // here). Fails the test when it cannot start.
  void Start(Config c, Route route, const Tune& tune = {}, net::ServerOptions o = {}) {
    auto r = Relay::New(std::move(c));
    ASSERT_THAT(r, IsOk());
    relay = *r;
    if (tune) tune(relay->state()->timers);
    // A request after the relay has gone finds no relay to answer it.
    o.handler = [weak = std::weak_ptr<Relay>(relay), route = std::move(route)](
                    net::ResponseWriter& w, net::Request& req) {
      if (auto live = weak.lock()) route(*live, w, req);
    };
    server = std::make_unique<net::testing::TestServer>(std::move(o),
                                                        net::testing::TestServer::End::kAtOnce);
    port = server->port();
    ASSERT_NE(port, 0) << "the server did not start";
  }
  // The relay's sockets close first, then the server stops; once only.
  void Stop() {
    if (relay) (void)relay->Close(Context::Background());  // always Ok
    server.reset();
    relay.reset();
  }
  ~RelayServer() { Stop(); }

  std::shared_ptr<Relay> relay;
  std::unique_ptr<net::testing::TestServer> server;
  std::uint16_t port = 0;
};

}  // namespace brimoth::relay::testing
