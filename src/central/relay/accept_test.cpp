// The relay's standard accept against a WebSocket peer of another make (Debian's
// python3-websockets), and the socket endpoints once Close has begun.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>

#include "src/base/error.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/testing/fakes.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"
#include "src/net/testing/ws_client.hpp"

namespace brimoth::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves until the first failed read or enqueue, then ends. Taking the pointer by value keeps the
// connection alive in the coroutine's frame after the HTTP handler has returned.
asio::awaitable<void> Echo(std::shared_ptr<WebSocketConn> c) {
  for (;;) {
    auto m = co_await c->Read();
    if (!m) co_return;
    auto echo = c->Enqueue(std::move(m->data), 100ms);
    if (!co_await std::move(echo)) co_return;
  }
}

// 4003 lies in 4000-4999, the range WebSocket leaves to applications, so the peer cannot take it
// for a code of the protocol itself.
asio::awaitable<void> CloseWithReason(std::shared_ptr<WebSocketConn> c) {
  auto closing = c->Close(4003, "custom reason", 2s, {});
  (void)co_await std::move(closing);  // the peer checks what it got
}

// A relay that has been closed, for the paths that check sockets arriving after close.
Result<std::shared_ptr<Relay>> ClosedRelay() {
  Config cfg;
  cfg.repository = std::make_shared<testing::FakeRepository>();
  BRIMOTH_ASSIGN_OR_RETURN(auto relay, Relay::New(std::move(cfg)));
  (void)relay->Close(Context::Background());  // always Ok
  return relay;
}

// Routes by path: the two closed paths go to the relay's own endpoints, any other path through the
// standard accept and on to a detached coroutine on the connection's executor.
struct AcceptServer {
  explicit AcceptServer(std::shared_ptr<Relay> closed_relay) : closed(std::move(closed_relay)) {
    net::ServerOptions o;
    // The handler keeps `this`, so the object has to stay at one address for as long as the server
    // runs.
    o.handler = [this](net::ResponseWriter& w, net::Request& r) {
      if (r.path == "/closed-relay") return closed->HandleNodeWebSocket(w, r);
      if (r.path == "/closed-session") return closed->HandleSessionWebSocket(w, r);
      auto c = AcceptWebSocket(w, r, kNodeSubprotocol, kMaxFrameSize);
      if (!c) return;
      if (r.path == "/close") {
        asio::co_spawn((*c)->Executor(), CloseWithReason(*c), asio::detached);
      } else {
        asio::co_spawn((*c)->Executor(), Echo(*c), asio::detached);
      }
    };
    server = std::make_unique<net::testing::TestServer>(std::move(o),
                                                        net::testing::TestServer::End::kAtOnce);
    port = server->port();
  }
  // Declared before `server` and so destroyed after it: the handler calls into this relay.
  std::shared_ptr<Relay> closed;
  std::unique_ptr<net::testing::TestServer> server;
  std::uint16_t port = 0;
};

// Output and exit status of a command.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // Reached only at end of output, so the command is not cut off while writing; pclose then waits
  // for it and gives its wait status.
  int st = ::pclose(p);
  // An exit with 3 gives {3, output}; a shell ended by a signal gives -1, as a failed popen does.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(AcceptTest, PeerOfAnotherMakeSeesSubprotocolOriginLimitAndClose) {
  // Debian's interpreter, where scripts/setup installs the peer's module.
  if (RunCommand("/usr/bin/python3 -c 'import websockets'").first != 0) {
    // With CI set, even to an empty value, a missing module fails the test instead of skipping it.
    if (std::getenv("CI") != nullptr) FAIL() << "python3-websockets is missing";
    GTEST_SKIP() << "python3-websockets is not installed (scripts/setup installs it)";
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto closed, ClosedRelay());
  AcceptServer s(std::move(closed));
  // The checks are made in the script; its output, stderr included, becomes the failure message.
  auto [status, out] = RunCommand("/usr/bin/python3 " BRIMOTH_RELAY_TESTDATA "/accept_peer.py " +
                                  std::to_string(s.port));
  EXPECT_EQ(status, 0) << out;
}

TEST(AcceptTest, SocketsArrivingAfterCloseAreNotUpgraded) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto closed, ClosedRelay());
  AcceptServer s(std::move(closed));
  // The session path needs a ticket: its handler looks for one before it looks at the closed
  // state, and would answer 400 instead of 503.
  for (const char* path : {"/closed-relay", "/closed-session?ticket=t"}) {
    auto c = net::testing::WsClient::Connect(s.port, path);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->HttpStatus(), 503) << path;
    EXPECT_EQ((*c)->Body(), "relay: closed\n");
  }
}

}  // namespace
}  // namespace brimoth::relay
