#include "src/net/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "src/base/ip.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/router.hpp"
#include "src/net/target.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using testing::TestServer;

struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  beast::flat_buffer buf;

  explicit Client(std::uint16_t port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // From another loopback address, as a different client; with `receive_buffer`, one that
  // holds back little of what it does not read.
  Client(std::uint16_t port, std::string_view from, int receive_buffer = 0) {
    sock.open(tcp::v4());
    if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock.bind({asio::ip::make_address(from), 0});
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(std::string_view bytes) { asio::write(sock, asio::buffer(bytes.data(), bytes.size())); }
  // In pieces of `piece` bytes, a few milliseconds apart, so the server reads each apart; stops
  // early once the server has closed.
  void SendInPieces(std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      boost::system::error_code ec;
      asio::write(sock,
                  asio::buffer(bytes.substr(at, piece).data(), std::min(piece, bytes.size() - at)),
                  ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    http::read(sock, buf, p);
    return p.release();
  }

  // Everything until the server closes.
  std::string ReadAll() {
    std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    boost::system::error_code ec;
    char tmp[4096];
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      out.append(tmp, n);
    }
    return out;
  }
};

// Asks for /healthz: true when answered 200, false when the server closed the connection.
bool Served(Client& c) {
  try {
    c.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.Read().result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Served from `from` once the server has seen earlier connections close (within 30 s).
bool ServedSoon(std::uint16_t port, std::string_view from) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    Client again(port, from);
    if (Served(again)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Echoes what the handler saw, one line per item.
void Describe(ResponseWriter& w, Request& r) {
  std::string out = r.method + " " + r.path + " q=" + r.raw_query + " peer=" + r.peer_ip +
                    " body=" + std::to_string(r.body.size()) +
                    (r.body_truncated ? " truncated" : "") + "\n";
  for (const auto& f : r.headers.Fields()) out += f.name + ": " + f.value + "\n";
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

TEST(Target, Parse) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_path, query, host;
  };
  const std::vector<Case> cases = {
      {"/a%20b/c?x=1&y=%zz", true, "/a b/c", "/a%20b/c", "x=1&y=%zz", ""},
      {"/a%2Fb", true, "/a/b", "/a%2Fb", "", ""},
      {"/a+b", true, "/a+b", "/a+b", "", ""},
      {"http://example.test:8080/p?q", true, "/p", "/p", "q", "example.test:8080"},
      {"http://example.test", true, "/", "/", "", "example.test"},
      {"*", true, "*", "*", "", ""},
      {"/bad%zz", false, "", "", "", ""},
      {"/bad%4", false, "", "", "", ""},
      {"/bad%", false, "", "", "", ""},
      {"relative", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string path, raw, query, host;
    EXPECT_EQ(ParseTarget(c.target, path, raw, query, host), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(raw, c.raw_path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(host, c.host) << c.target;
  }
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto s = TestServer::EndsAtOnce(Describe);
  Client c(s.port());
  c.Send(
      "GET /x%20y?a=1 HTTP/1.1\r\nHost: h\r\nX_Under: 1\r\nx-rep: a\r\nX-Rep: b\r\n\r\n"
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto r1 = c.Read();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(),
            "GET /x y q=a=1 peer=127.0.0.1 body=0\nHost: h\nX_Under: 1\nx-rep: a\nX-Rep: b\n");
  EXPECT_TRUE(r1.keep_alive());
  auto r2 = c.Read();
  EXPECT_EQ(r2.body(), "POST /p q= peer=127.0.0.1 body=5\nHost: h\nContent-Length: 5\n");

  // Unknown methods reach the handler; HEAD gets the length but no body.
  c.Send("BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body().substr(0, 10), "BREW /pot ");
  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_NE(head[http::field::content_length], "0");
  EXPECT_TRUE(head.body().empty());

  // The connection still works after HEAD, and "Connection: close" ends it.
  c.Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto last = c.Read();
  EXPECT_FALSE(last.keep_alive());
  EXPECT_EQ(c.ReadAll(), "");
}

TEST(Server, RouterDefaultsOverTheWire) {
  Router router;
  router.Get("/healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  auto s = TestServer::EndsAtOnce(router);
  Client c(s.port());
  c.Send("GET /nope HTTP/1.1\r\nHost: h\r\n\r\n");
  auto nf = c.Read();
  EXPECT_EQ(nf.result_int(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");
  EXPECT_EQ(nf[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(nf["X-Content-Type-Options"], "nosniff");
  c.Send("HEAD /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  auto na = c.Read(true);
  EXPECT_EQ(na.result_int(), 405);
  EXPECT_EQ(na[http::field::allow], "GET");
}

TEST(Server, SlowHeaderIsCutAfterTimeout) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::milliseconds(200);
  auto s = TestServer::EndsAtOnce(Describe, o);
  {
    Client c(s.port());  // never sends anything
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    Client c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // header never finished
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // The limit covers the header only: a complete request is answered whatever the delay;
    // then the idle keep-alive connection gets the same time to begin its next request.
    Client c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.keep_alive());
    EXPECT_EQ(c.ReadAll(), "");
  }
}

TEST(Server, MappedPeerAddressIsShownAsIPv4) {
  // A dual-stack listener sees an IPv4 client as ::ffff:127.0.0.1.
  auto l = Listener::Listen("::", 0);
  ASSERT_TRUE(l.has_value());
  std::uint16_t port = l->Port();
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) { w.Write(r.peer_ip + " " + r.remote_addr); };
  Server server(std::move(o));
  ASSERT_TRUE(server.Start(std::move(*l)).has_value());
  Client c(port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string body = c.Read().body();
  EXPECT_EQ(body.substr(0, body.find(' ')), "127.0.0.1");
  EXPECT_EQ(body.substr(body.find(' ') + 1, 10), "127.0.0.1:");
}

TEST(Server, LongBodiesAreAcceptedAndCut) {
  auto s = TestServer::EndsAtOnce(Describe);
  const std::string big(3 << 20, 'x');
  struct Case {
    std::string name;
    std::string request_head;
    std::string body;
    std::string want;
  };
  std::string chunked;
  for (std::size_t off = 0; off < big.size(); off += 65536) {
    chunked += "10000\r\n" + big.substr(off, 65536) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3145728\r\n\r\n", big,
       "body=1048576 truncated"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", chunked,
       "body=1048576 truncated"},
      {"at limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n",
       big.substr(0, 1048576), "body=1048576\n"},
      {"one over", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
       big.substr(0, 1048577), "body=1048576 truncated"},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    cl.Send(c.request_head);
    cl.Send(c.body);
    auto r = cl.Read();
    EXPECT_EQ(r.result_int(), 200) << c.name;
    EXPECT_NE(r.body().find(c.want), std::string::npos) << c.name << ": " << r.body().substr(0, 80);
  }
}

// Holds each request to /hold in its handler, and so its body in memory, until let go (or for
// a minute, so a test that finds one held by mistake fails instead of hanging).
class Holder {
 public:
  ~Holder() { Release(); }
  Handler Handle() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/hold") {
        ++in_;
        released_.wait_for(std::chrono::seconds(60));
      }
      w.Write("body=" + std::to_string(r.body.size()));
    };
  }
  // Whether `n` requests have been in their handlers (within 30 s).
  bool Entered(int n) const {
    for (int i = 0; i < 3000 && in_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return in_.load() >= n;
  }
  void Release() {
    if (!let_go_.exchange(true)) release_.set_value();
  }

 private:
  std::atomic<int> in_{0};
  std::atomic<bool> let_go_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Body bytes held in memory have a budget in all, and an eighth of it for one address (a trusted
// proxy counts in the total only): a body past either is answered 503 at once, while bodies of
// other addresses, and small ones however full the budget, are served; and the bytes are there
// again once the requests holding them are done.
TEST(Server, RequestBodiesAreHeldWithinABudgetInAllAndPerAddress) {
  Holder holder;
  ServerOptions o;
  o.max_body_bytes = 4 << 20;  // 512 KiB for one address
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto proxy, ParsePrefix("127.0.0.100/32"));
  o.trusted_proxies = {proxy};
  auto s = TestServer::EndsAtOnce(holder.Handle(), o);
  auto post = [&](std::string_view from, std::size_t size, std::string_view path = "/hold") {
    auto c = std::make_unique<Client>(s.port(), from);
    c->Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
            std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
    return c;
  };
  // Such a body counts 392 KiB.
  constexpr std::size_t kBody = 400 << 10;
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(post("127.0.0.1", kBody));
  ASSERT_TRUE(holder.Entered(1));
  EXPECT_EQ(post("127.0.0.1", kBody)->Read().result_int(), 503) << "an address held over its share";
  for (int i = 0; i < 2; ++i) held.push_back(post("127.0.0.100", kBody));
  ASSERT_TRUE(holder.Entered(3)) << "the proxy's bodies were held to an address's share";
  for (int i = 2; i <= 8; ++i) {
    held.push_back(post("127.0.0." + std::to_string(i), kBody));
    ASSERT_TRUE(holder.Entered(static_cast<int>(held.size()))) << i;
  }
  // Ten bodies count 3,920 KiB; this one the 176 KiB left.
  held.push_back(post("127.0.0.9", (176 << 10) + kUncountedBodyBytes));
  ASSERT_TRUE(holder.Entered(11));
  EXPECT_EQ(post("127.0.0.10", kBody)->Read().result_int(), 503)
      << "the bodies held over the budget";
  {
    auto small = post("127.0.0.11", kUncountedBodyBytes, "/small");
    EXPECT_EQ(small->Read().body(), "body=" + std::to_string(kUncountedBodyBytes));
    EXPECT_TRUE(Served(*small));
  }
  holder.Release();
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->Read().result_int(), 200) << i;
  // Given back once answered; the last answers' requests may still be ending meanwhile.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = post("127.0.0.10", kBody)->Read().result_int();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

// Refusals by the body budgets show in the log, for whom and by which budget, but at most one
// record a second however many there are; each record counts those it stands for, and none
// is left out.
TEST(Server, BodyRefusalsAreLoggedAtMostOnceASecond) {
  Holder holder;
  LogCapture log;
  ServerOptions o;
  o.max_body_bytes = 4 << 20;  // 512 KiB for one address
  o.logger = log.logger();
  auto s = TestServer::EndsAtOnce(holder.Handle(), o);
  auto post = [&](std::size_t size) {
    auto c = std::make_unique<Client>(s.port(), "127.0.0.7");
    c->Send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) +
            "\r\n\r\n" + std::string(size, 'b'));
    return c;
  };
  auto held = post(400 << 10);
  ASSERT_TRUE(holder.Entered(1));
  constexpr int kRefused = 40;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) EXPECT_EQ(post(400 << 10)->Read().result_int(), 503) << i;
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // The last record comes at most a second after the last refusal.
  std::size_t counted = 0;
  std::vector<std::string> records;
  for (int i = 0; i < 300 && counted < kRefused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    records = log.With("http request bodies refused");
    counted = 0;
    for (const auto& r : records) {
      EXPECT_NE(r.find("\"address\":\"127.0.0.7\""), std::string::npos) << r;
      EXPECT_NE(r.find("\"budget\":\"address\""), std::string::npos) << r;
      const std::size_t at = r.find("\"count\":");
      if (at != std::string::npos) counted += std::stoul(r.substr(at + 8));
    }
  }
  EXPECT_EQ(counted, static_cast<std::size_t>(kRefused));
  EXPECT_GE(records.size(), 1u);
  EXPECT_LE(records.size(), static_cast<std::size_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
                                2);
  holder.Release();
  EXPECT_EQ(held->Read().result_int(), 200);
}

// A body has to keep coming and to end in time; a declared body that never comes (also on a
// WebSocket upgrade) is answered 408 instead of holding the connection for ever.
TEST(Server, BodiesMustKeepArrivingAndEndInTime) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(60);
  o.body_idle_timeout = std::chrono::seconds(3);
  o.body_timeout = std::chrono::seconds(6);
  auto s = TestServer::EndsAtOnce(Describe, o);
  const std::vector<std::pair<std::string, std::string>> stalled = {
      {"length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n" + std::string(1000, 'x')},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"upgrade",
       "GET /v1/node HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 10\r\n\r\n"},
      {"continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& [name, bytes] : stalled) {
    clients.push_back(std::make_unique<Client>(s.port()));
    clients.back()->Send(bytes);
  }
  // One byte every 100 ms never idles out, but the whole body takes too long.
  Client trickle(s.port());
  trickle.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    boost::system::error_code ec;
    while (!stop && !ec) {
      asio::write(trickle.sock, asio::buffer("x", 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // A body that comes in pieces, well within both limits, is served.
  Client steady(s.port());
  steady.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    steady.Send(std::string(10, 'y'));
  }
  auto ok = steady.Read();
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_NE(ok.body().find("body=30\n"), std::string::npos);

  for (std::size_t i = 0; i < stalled.size(); ++i) {
    std::string all = clients[i]->ReadAll();
    if (stalled[i].first == "continue") {
      EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << all;
      all = all.substr(all.find("\r\n\r\n") + 4);
    }
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408")) << stalled[i].first << ": " << all;
  }
  auto slow = trickle.Read();
  EXPECT_EQ(slow.result_int(), 408);
  stop = true;
  dripper.join();
  EXPECT_TRUE(Served(steady));
}

// One address cannot hold more than its share of connections, nor can all of them together
// take more than the bound: past it, new connections are closed at once, and a client from
// another address is still served.
TEST(Server, ConnectionsAreBoundedPerAddressAndInAll) {
  Router router;
  router.Get("/healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(120);
  o.max_connections_per_address = 4;
  o.max_connections = 6;
  auto s = TestServer::EndsAtOnce(router, o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(Served(*held.back())) << i;
  }
  {
    Client over(s.port());
    EXPECT_FALSE(Served(over)) << "a fifth connection from one address was kept";
  }
  auto t0 = std::chrono::steady_clock::now();
  held.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
  EXPECT_TRUE(Served(*held.back()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  held.push_back(std::make_unique<Client>(s.port(), "127.0.0.3"));
  EXPECT_TRUE(Served(*held.back()));
  {
    Client over(s.port(), "127.0.0.4");
    EXPECT_FALSE(Served(over)) << "a seventh connection in all was kept";
  }
  // A place given back is free again once the server has seen the close.
  held.erase(held.begin());
  EXPECT_TRUE(ServedSoon(s.port(), "127.0.0.4"));
}

// A trusted proxy carries the connections of many clients: they count in the total only. Every
// other address keeps its bound, and the total holds for all.
TEST(Server, TrustedProxyConnectionsCountOnlyInTheTotal) {
  Router router;
  router.Get("/healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(120);
  o.max_connections_per_address = 2;
  o.max_connections = 7;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto proxy, ParsePrefix("127.0.0.1/32"));
  o.trusted_proxies = {proxy};
  auto s = TestServer::EndsAtOnce(router, o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
    ASSERT_TRUE(Served(*held.back())) << i;
  }
  {
    Client over(s.port(), "127.0.0.2");
    EXPECT_FALSE(Served(over)) << "an untrusted address went past its bound";
  }
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Client>(s.port(), "127.0.0.1"));
    EXPECT_TRUE(Served(*held.back())) << "the proxy's connection " << i << " was refused";
  }
  {
    Client over(s.port(), "127.0.0.1");
    EXPECT_FALSE(Served(over)) << "the proxy went past the total";
  }
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// Under a low descriptor limit, connections stop short of it and leave the reserve free; when
// accepting fails all the same (the limit lowered further), the failures are logged at most
// once a second, and serving resumes once descriptors are there again.
TEST(Server, DescriptorLimitKeepsAReserveAndAcceptFailuresAreLoggedOncePerSecond) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  LogCapture log;
  Router router;
  router.Get("/healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(120);
  o.descriptor_reserve = 60;
  o.logger = log.logger();
  // The sanitizers check a virtual call's target once, with a descriptor of their own; done
  // here, that check does not fail once descriptors are out.
  o.logger.Info("warm-up",
                {{"err", std::make_error_code(std::errc::too_many_files_open).message()}});
  auto s = TestServer::EndsAtOnce(router, o);

  // Many addresses, so only the descriptor bound stops them; each kept connection costs two
  // descriptors of this one process (client and server side).
  std::vector<std::unique_ptr<Client>> held;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto c = std::make_unique<Client>(s.port(), "127.0.0." + std::to_string(10 + i % 200));
    refused = !Served(*c);
    if (!refused) held.push_back(std::move(c));
  }
  ASSERT_TRUE(refused) << "no connection was refused below the descriptor limit";
  // The reserve is there: this process can still open descriptors.
  std::vector<int> spare;
  for (int i = 0; i < 30; ++i) spare.push_back(::open("/dev/null", O_RDONLY));
  for (int fd : spare) EXPECT_GE(fd, 0);
  for (int fd : spare) ::close(fd);

  // With the limit lowered to the lowest free descriptor, every accept fails. The client's
  // socket exists before that.
  asio::io_context io;
  tcp::socket queued(io);
  queued.open(tcp::v4());
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto t0 = std::chrono::steady_clock::now();
  queued.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Once the held connections are gone, new ones are served again.
  held.clear();
  EXPECT_TRUE(ServedSoon(s.port(), "127.0.0.250"));

  std::size_t records = 0;
  for (const auto& l : log.With("http accept failed")) {
    ++records;
    EXPECT_NE(l.find("\"count\":"), std::string::npos) << l;
  }
  EXPECT_GE(records, 1u);
  EXPECT_LE(records, static_cast<std::size_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
                         2);
}

TEST(Server, ExpectContinue) {
  auto s = TestServer::EndsAtOnce(Describe);
  Client c(s.port());
  c.Send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(c.sock, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_NE(c.Read().body().find("body=3"), std::string::npos);
}

// After a 1.0 message framed as chunked, which a 1.0 hop before the server may have framed
// otherwise, nothing more on its connection is taken as a request; other 1.0 requests asking
// for keep-alive keep their connections.
TEST(Server, Http10ChunkedRequestsEndTheirConnection) {
  auto s = TestServer::EndsAtOnce(Describe);
  const std::string next = "GET /next HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    std::string name, first;
    int answers;
  };
  const std::vector<Case> cases = {
      {"chunked",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       1},
      {"length", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", 3},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    cl.Send(c.first + next + "GET /last HTTP/1.0\r\n\r\n");
    const std::string all = cl.ReadAll();
    int answers = 0;
    for (std::size_t at = 0; (at = all.find("HTTP/1.0 200", at)) != std::string::npos; ++at) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.name << ": " << all;
    EXPECT_TRUE(all.starts_with("HTTP/1.0 200")) << c.name << ": " << all;
    if (c.answers == 1) {
      EXPECT_EQ(all.find("Connection: keep-alive\r\n"), std::string::npos) << all;
    }
  }
}

// A body longer than what is kept is not read to its end: once what is kept has come, the
// handler answers with it; a rest longer than a little ends the connection after the answer
// instead of being read, and a small rest is read so the connection goes on. A declared length
// past what is kept is not invited with 100 Continue. The handler is given what it always was.
TEST(Server, BodiesPastTheKeptSizeAreNotReadToTheirEnd) {
  ServerOptions o;
  o.body_idle_timeout = std::chrono::seconds(60);  // the answers come long before
  auto s = TestServer::EndsAtOnce(Describe, o);
  const std::string kept(kMaxKeptBody + 4096, 'k');
  {
    Client cl(s.port());
    cl.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
        "Content-Length: 100000000000\r\n\r\n");
    cl.Send(kept);  // as a client does when no 100 comes within its wait
    const std::string all = cl.ReadAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all.substr(0, 80);
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all.substr(0, 200);
    EXPECT_NE(all.find("body=1048576 truncated"), std::string::npos) << all.substr(0, 200);
  }
  for (const std::string framing : {"length", "chunked"}) {
    Client cl(s.port());
    if (framing == "length") {
      cl.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000000\r\n\r\n" + kept);
    } else {
      cl.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
      std::ostringstream size;
      size << std::hex << kept.size();
      cl.Send(size.str() + "\r\n" + kept + "\r\n");
      // Chunks go on coming until the connection ends.
      const std::string more = "1000\r\n" + std::string(4096, 'm') + "\r\n";
      boost::system::error_code ec;
      for (int i = 0; i < (64 << 10) && !ec; ++i) asio::write(cl.sock, asio::buffer(more), ec);
      EXPECT_TRUE(ec) << "the server read on through 256 MiB of the rest";
    }
    auto r = cl.Read();
    EXPECT_EQ(r.result_int(), 200) << framing;
    EXPECT_NE(r.body().find("body=1048576 truncated"), std::string::npos) << framing;
  }
  // A little left after what is kept: read, and the connection goes on.
  for (const std::string framing : {"length", "chunked"}) {
    Client cl(s.port());
    const std::string body = kept + std::string(64 << 10, 'r');
    if (framing == "length") {
      cl.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    } else {
      std::ostringstream size;
      size << std::hex << body.size();
      cl.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() +
              "\r\n" + body + "\r\n0\r\n\r\n");
    }
    auto r = cl.Read();
    EXPECT_EQ(r.result_int(), 200) << framing;
    EXPECT_NE(r.body().find("body=1048576 truncated"), std::string::npos) << framing;
    EXPECT_TRUE(Served(cl)) << framing;
  }
}

TEST(Server, MalformedRequestsGet4xxAndTheServerLivesOn) {
  ServerOptions o;
  o.max_header_bytes = 8192;
  auto s = TestServer::EndsAtOnce(Describe, o);
  struct Case {
    std::string name, bytes, status_prefix;
  };
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad request line", "GET /\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/x.y\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(16384, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"bad header name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"nul byte", std::string("GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n", 28), "HTTP/1.1 400"},
      {"nul in header value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35),
       "HTTP/1.1 400"},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400"},
      {"endless chunk line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(256 << 10, 'e'),
       "HTTP/1.1 4"},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    cl.Send(c.bytes);
    std::string got = cl.ReadAll();
    EXPECT_EQ(got.substr(0, c.status_prefix.size()), c.status_prefix) << c.name << ": " << got;
  }
  Client ok(s.port());
  ok.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ok.Read().result_int(), 200);

  // One field over 64 KiB within the header limit: the header container refuses it.
  auto big = TestServer::EndsAtOnce(Describe);
  for (const std::string& name : {std::string("X-Huge"), std::string(70000, 'n')}) {
    Client cl(big.port());
    cl.Send("GET / HTTP/1.1\r\nHost: h\r\n" + name + ": " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(cl.ReadAll().substr(0, 12), "HTTP/1.1 431") << name.size();
  }
  Client after(big.port());
  after.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(after.Read().result_int(), 200);
}

// A header holds at most so many fields and so many bytes, however its bytes arrive (whole, or
// read apart): past either it is answered 431 as soon as what came shows it, even before its
// end, and its fields are not parsed.
TEST(Server, HeaderFieldsAndBytesAreCappedHoweverTheBytesArrive) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(60);  // an answer comes long before
  o.max_header_bytes = 8192;
  o.max_header_fields = 256;
  auto s = TestServer::EndsAtOnce(Describe, o);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\n";  // Host is the first field
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "A: 1\r\n";
    return out;
  };
  // A header of exactly `size` bytes, the blank line included, in lines of 100 bytes or less.
  auto sized = [&](std::size_t size) {
    std::string out = start;
    while (out.size() + 2 + 100 <= size) out += "X-Fill: " + std::string(90, 'f') + "\r\n";
    out += "X-Last: " + std::string(size - 2 - out.size() - 10, 'l') + "\r\n\r\n";
    EXPECT_EQ(out.size(), size);
    return out;
  };
  struct Case {
    std::string name, bytes;
    std::size_t piece;  // 0: all at once
    int status;
  };
  const std::vector<Case> cases = {
      {"256 fields", start + fields(255) + "\r\n", 0, 200},
      {"257 fields", start + fields(256) + "\r\n", 0, 431},
      {"257 fields read apart", start + fields(256) + "\r\n", 300, 431},
      {"too many fields, the end not yet sent", start + fields(400), 0, 431},
      {"at the byte cap", sized(8192), 0, 200},
      {"at the byte cap read apart", sized(8192), 400, 200},
      {"one byte over the cap", sized(8193), 0, 431},
      // Fields parsed as they came would leave the buffer, and the rest would fit the cap.
      {"over the cap read apart", sized(10000), 4000, 431},
      {"over the cap, the end not yet sent", sized(12000).substr(0, 9000), 0, 431},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    if (c.piece == 0) {
      cl.Send(c.bytes);
    } else {
      cl.SendInPieces(c.bytes, c.piece);
    }
    int status = 0;
    try {
      status = cl.Read().result_int();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(status, c.status) << c.name;
  }
  Client ok(s.port());
  EXPECT_TRUE(Served(ok));
}

// A chunked body's trailer is a header section: its fields and bytes count in the header's caps
// with the header's own, however its bytes arrive, and past them it is answered 431 as soon as
// what came shows it. A trailer field too large for the header container is a 431 as well, not
// a failure of the server.
TEST(Server, TrailersCountInTheHeaderCaps) {
  LogCapture log;
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(60);
  o.body_idle_timeout = std::chrono::seconds(60);  // an answer comes long before
  o.max_header_bytes = 8192;
  o.max_header_fields = 256;
  o.logger = log.logger();
  auto s = TestServer::EndsAtOnce(Describe, o);
  // Two fields, 56 bytes.
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n";
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "T: 1\r\n";
    return out;
  };
  const std::string filler = "T-Fill: " + std::string(2400, 'f') + "\r\n";  // 3 fit
  struct Case {
    std::string name, trailer;
    std::size_t piece;  // 0: all at once
    int status;
  };
  const std::vector<Case> cases = {
      {"none", "\r\n", 0, 200},
      {"fields up to the cap", fields(254) + "\r\n", 0, 200},
      {"one field past the cap", fields(255) + "\r\n", 0, 431},
      {"past the cap read apart", fields(255) + "\r\n", 300, 431},
      {"past the cap, the end not yet sent", fields(400), 0, 431},
      {"bytes up to the cap", filler + filler + filler + "\r\n", 0, 200},
      {"bytes past the cap", filler + filler + filler + filler + "\r\n", 0, 431},
      {"bytes past the cap, the end not yet sent", filler + filler + filler + filler, 0, 431},
      {"folded", "T: 1\r\n more\r\n\r\n", 0, 400},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    const std::string all = head + chunks + c.trailer;
    if (c.piece == 0) {
      cl.Send(all);
    } else {
      cl.SendInPieces(all, c.piece);
    }
    int status = 0;
    try {
      status = cl.Read().result_int();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(status, c.status) << c.name;
  }

  auto big = TestServer::EndsAtOnce(Describe, [&] {
    ServerOptions d;
    d.body_idle_timeout = std::chrono::seconds(60);
    d.logger = log.logger();
    return d;
  }());
  for (const std::string& name : {std::string("T-Huge"), std::string(70000, 'n')}) {
    Client cl(big.port());
    cl.Send(head + chunks + name + ": " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(cl.ReadAll().substr(0, 12), "HTTP/1.1 431") << name.size();
  }
  Client after(big.port());
  EXPECT_TRUE(Served(after));
  EXPECT_EQ(log.With("\"level\":\"ERROR\"").size(), 0u) << log.With("ERROR").front();
}

// Handlers that block (on storage, on another server) get threads of their own beyond the
// kept ones, so they hold up no other request.
TEST(Server, BlockedHandlersDoNotStarveOthers) {
  constexpr int kBlocked = 24;
  std::latch all_in(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions o;
  o.worker_threads = 2;
  auto s = TestServer::EndsAtOnce(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          all_in.count_down();
          released.wait();
        }
        w.Write("done");
      },
      o);
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Client>(s.port()));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  all_in.wait();  // every blocked request is in its handler at once
  Client quick(s.port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(quick.Read().body(), "done");
  release.set_value();
  for (auto& c : blocked) EXPECT_EQ(c->Read().body(), "done");
}

// After a drain gives up, requests still waiting for a worker are dropped with their
// connection: they must not run against what the process is closing.
TEST(Server, RequestsQueuedWhenTheDrainFailsNeverRun) {
  struct Sync {
    std::latch entered{1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_done;
    std::atomic<int> runs{0};
  };
  auto sync = std::make_shared<Sync>();
  ServerOptions o;
  o.worker_threads = 1;
  o.max_worker_threads = 1;
  auto s = TestServer::EndsAtOnce(
      [sync](ResponseWriter& w, Request& r) {
        if (++sync->runs > 1) return;
        sync->entered.count_down();
        r.ctx.Wait();
        sync->released.wait();
        w.Write("late");
        sync->first_done.set_value();
      },
      o);
  Client first(s.port()), queued(s.port());
  first.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  sync->entered.wait();
  queued.Send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  ASSERT_FALSE(s.Shutdown(ctx).has_value());
  EXPECT_EQ(first.ReadAll(), "");
  EXPECT_EQ(queued.ReadAll(), "");
  sync->release.set_value();
  sync->first_done.get_future().wait();
  // The one worker is free now and takes the queued request at once. The pause only gives a
  // dropped request the time to show up wrongly; the outcome never depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  EXPECT_EQ(sync->runs.load(), 1);
  cancel();
}

// A request the server is told never blocks is answered on the I/O thread, even while every
// worker is held; the others still go to the workers.
TEST(Server, RequestsThatNeverBlockNeedNoWorker) {
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let_go{false};
  ServerOptions o;
  o.worker_threads = 1;
  o.max_worker_threads = 1;
  o.never_blocks = [](const Request& r) { return r.path == "/fixed"; };
  auto s = TestServer::EndsAtOnce(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          held.count_down();
          released.wait();
        }
        w.Write(r.path);
      },
      o);
  Client blocked(s.port());
  blocked.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  held.wait();
  // Should the fixed answer wait for a worker after all, it comes only after this lets go.
  std::promise<void> answered;
  std::thread failsafe([&, done = answered.get_future()] {
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) let_go = true;
    release.set_value();
  });
  Client c(s.port());
  c.Send("GET /fixed HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/fixed");
  EXPECT_FALSE(let_go.load()) << "the fixed answer waited for the held worker";
  answered.set_value();
  failsafe.join();
  EXPECT_EQ(blocked.Read().body(), "/hold");
}

TEST(Server, HandlerHeadersAreSanitised) {
  auto s = TestServer::EndsAtOnce([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Split", "a\r\nInjected: yes");
    w.Header().Set("Content-Length", "999");  // the server states the real length
    w.Write("abc");
  });
  Client c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r["X-Split"], "a  Injected: yes");
  EXPECT_EQ(r["Injected"], "");
  EXPECT_EQ(r.body(), "abc");
}

// A handler that throws is answered 500 unless it chose its status first, on a worker and on
// the I/O thread alike, and its connection goes on.
TEST(Server, HandlersThatThrowAreAnswered500UnlessTheyChoseAStatus) {
  ServerOptions o;
  o.never_blocks = [](const Request& r) { return r.path.starts_with("/io"); };
  auto s = TestServer::EndsAtOnce(
      [](ResponseWriter& w, Request& r) {
        if (r.path.ends_with("/chosen")) w.WriteHeader(403);
        if (r.path.ends_with("/other")) throw 1;
        throw std::runtime_error("handler broke");
      },
      o);
  Client c(s.port());
  const struct {
    std::string_view path;
    int status;
  } cases[] = {{"/std", 500},    {"/other", 500},    {"/chosen", 403},
               {"/io/std", 500}, {"/io/other", 500}, {"/io/chosen", 403}};
  for (const auto& tc : cases) {
    c.Send("GET " + std::string(tc.path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), tc.status) << tc.path;
    EXPECT_TRUE(r.keep_alive()) << tc.path;
  }
}

TEST(Server, ShutdownFinishesInFlightRequestAndRefusesNewConnections) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = TestServer::EndsAtOnce([&](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    w.Write("finished");
  });
  Client busy(s.port());
  Client idle(s.port());  // connected but silent: closed by shutdown
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto shut = std::async(std::launch::async, [&, c = ctx] { return s.Shutdown(c); });
  EXPECT_EQ(idle.ReadAll(), "");
  {
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), s.port()}, ec);
    EXPECT_TRUE(ec) << "a new connection was accepted during shutdown "
                    << (ec ? 0 : sock.local_endpoint().port()) << " " << s.port();
  }
  release.set_value();
  auto r = busy.Read();
  EXPECT_EQ(r.body(), "finished");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_TRUE(shut.get().has_value());
  cancel();
}

// A drain closes uploads that stalled, answers every request whose bytes came before it (on
// connections between requests, on connections not yet taken from the listener), and so ends
// well within its time.
TEST(Server, DrainClosesStalledUploadsAndAnswersEveryArrivedRequest) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(60);
  auto s =
      TestServer::EndsAtOnce([](ResponseWriter& w, Request& r) { w.Write("ok " + r.path); }, o);
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::make_unique<Client>(s.port()));
    uploads.back()->Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc");
  }
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 30; ++i) {
    kept.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(Served(*kept.back()));
  }
  // Each request is in the server's socket buffer before the drain begins (loopback delivers
  // on send); the fresh connections may still be in the listen queue.
  for (auto& c : kept) c->Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 30; ++i) {
    fresh.push_back(std::make_unique<Client>(s.port()));
    fresh.back()->Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Status st = s.Shutdown(ctx);
  EXPECT_THAT(st, IsOk());
  EXPECT_FALSE(ctx.Done()) << "the drain waited for its whole time";
  int unanswered = 0;
  auto answered = [&](Client& c, std::string_view want) {
    try {
      auto r = c.Read();
      if (r.result_int() == 503) return;
      EXPECT_EQ(r.result_int(), 200);
      EXPECT_EQ(r.body(), want);
    } catch (const std::exception& e) {
      ADD_FAILURE() << want << ": " << e.what();
      ++unanswered;
    }
  };
  for (auto& c : kept) answered(*c, "ok /again");
  for (auto& c : fresh) answered(*c, "ok /fresh");
  EXPECT_EQ(unanswered, 0);
  for (auto& c : uploads) EXPECT_EQ(c->ReadAll(), "");
  cancel();
}

TEST(Server, FailedDrainCancelsRequestsAndOutlivingHandlerIsSafe) {
  // Shared with the handler by value: it runs on after this test's frame may be gone.
  struct Sync {
    std::latch entered{1};
    std::promise<void> after_server;
    std::shared_future<void> later = after_server.get_future().share();
    std::promise<void> handler_done;
  };
  auto sync = std::make_shared<Sync>();
  auto handler_done = sync->handler_done.get_future();
  auto s = TestServer::EndsAtOnce([sync](ResponseWriter& w, Request& r) {
    sync->entered.count_down();
    r.ctx.Wait();        // cancelled when the drain gives up
    sync->later.wait();  // and keeps running after the server is gone
    w.Header().Set("X", "y");
    w.Write(std::string(r.path));
    sync->handler_done.set_value();
  });
  Client c(s.port());
  c.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  sync->entered.wait();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  Status st = s.Shutdown(ctx);
  ASSERT_THAT(st, ErrorIs(ErrDeadlineExceeded));
  EXPECT_EQ(c.ReadAll(), "");  // closed without an answer
  s.Stop();
  sync->after_server.set_value();
  handler_done.wait();
  cancel();
}

// A client that pipelines requests and never reads their answers: its receive buffer small, so
// the server's writes stall at once behind the answers' bytes.
std::unique_ptr<Client> StalledReader(std::uint16_t port, std::string_view from, int requests) {
  auto c = std::make_unique<Client>(port, from, 4096);
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  c->Send(pipelined);
  return c;
}

// An answer has to keep leaving. A connection whose write makes no progress for the limit is
// closed, and its place is free again; a client that reads slowly but steadily gets the whole
// answer, however much longer than the limit that takes.
TEST(Server, AnswersThatAreNotReadEndTheirConnectionAndSlowReadersGetThem) {
  const std::string big(16 << 20, 'b');  // far more than the sockets' buffers hold
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(120);
  o.write_timeout = std::chrono::seconds(2);
  o.max_connections_per_address = 1;
  auto s = TestServer::EndsAtOnce(
      [&big](ResponseWriter& w, Request& r) { w.Write(r.path == "/big" ? big : "ok"); }, o);
  {
    auto stalled = StalledReader(s.port(), "127.0.0.1", 4);
    Client over(s.port());
    EXPECT_FALSE(Served(over)) << "the stalled connection did not hold its place";
    EXPECT_TRUE(ServedSoon(s.port(), "127.0.0.1")) << "the stalled connection kept its place";
  }
  // 1 MiB every 200 ms: the answer takes over 3 s, the server's writes progress far more often.
  Client slow(s.port(), "127.0.0.2", 65536);
  slow.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  char piece[65536];
  boost::system::error_code ec;
  std::size_t end = std::string::npos;
  auto whole = [&] { return end != std::string::npos && got.size() >= end + big.size(); };
  while (!ec && !whole()) {
    for (std::size_t tick = 0; tick < (1 << 20) && !ec && !whole();) {
      std::size_t n = slow.sock.read_some(asio::buffer(piece), ec);
      got.append(piece, n);
      tick += n;
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) end += 4;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(end, std::string::npos) << ec.message();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
  EXPECT_EQ(got.size() - end, big.size()) << "the slow reader's answer was cut: " << ec.message();
}

// Sends what the connection takes now of `bytes`, without waiting for more room.
void SendWhatFits(Client& c, std::string_view bytes) {
  c.sock.non_blocking(true);
  boost::system::error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !ec;) {
    at += c.sock.write_some(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
  }
  c.sock.non_blocking(false);
}

// What one connection can leave with the kernel is bounded: a client that pipelines many small
// requests and never reads their answers stalls its connection's writes once a little is there,
// and is closed within about twice the write limit, its place free again. A client that keeps
// reading, however slowly (slower than the kernel wakes a writer), keeps its connection for as
// long as its answers take.
TEST(Server, PipelinedAnswersNobodyReadsEndTheirConnectionAndSlowReadersKeepTheirs) {
  const std::string big(4 << 20, 'b');
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(120);
  o.write_timeout = std::chrono::seconds(2);
  o.max_connections_per_address = 1;
  auto s = TestServer::EndsAtOnce(
      [&](ResponseWriter& w, Request& r) { w.Write(r.path == "/big" ? big : "ok"); }, o);
  {
    // Its answers, about as many bytes as the requests, all fit the kernel's buffers left to
    // grow, and the connection would wait for more requests for read_header_timeout.
    Client stalled(s.port(), "127.0.0.1", 4096);
    std::string pipelined;
    while (pipelined.size() < (1 << 20)) pipelined += "GET /small HTTP/1.1\r\nHost: h\r\n\r\n";
    SendWhatFits(stalled, pipelined);
    EXPECT_TRUE(ServedSoon(s.port(), "127.0.0.1")) << "the stalled connection kept its place";
  }
  // 8 KB a second for six times the write limit, then at once.
  Client slow(s.port(), "127.0.0.2", 4096);
  slow.Send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got;
  char piece[65536];
  boost::system::error_code ec;
  for (int i = 0; i < 48 && !ec; ++i) {
    got.append(piece, slow.sock.read_some(asio::buffer(piece, 2048), ec));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  while (!ec) got.append(piece, slow.sock.read_some(asio::buffer(piece), ec));
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << ec.message();
  EXPECT_EQ(got.size() - end - 4, big.size()) << "the slow reader's answer was cut";
}

// The drain does not wait for answers nobody reads: a write that makes no progress within its
// short limit there ends its connection, so the stop succeeds well within its time.
TEST(Server, DrainClosesAnswersThatAreNotRead) {
  const std::string big(16 << 20, 'b');
  ServerOptions o;
  o.write_timeout = std::chrono::seconds(120);  // only the drain's own limit can end them
  auto s = TestServer::EndsAtOnce([&big](ResponseWriter& w, Request&) { w.Write(big); }, o);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(StalledReader(s.port(), "127.0.0.1", 4));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  Status st = s.Shutdown(ctx);
  EXPECT_THAT(st, IsOk());
  EXPECT_FALSE(ctx.Done()) << "the drain waited for its whole time";
  cancel();
}

// The drain closes every connection without a whole request: parts of a header, on open
// connections, on connections it takes from the listen queue, and on those that keep coming
// while it runs. None of them holds it up.
TEST(Server, DrainClosesConnectionsWithoutAWholeRequest) {
  ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(60);  // far beyond the drain's time
  auto s = TestServer::EndsAtOnce(Describe, o);
  const std::string part = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Part: ";
  std::vector<std::unique_ptr<Client>> partial;
  for (int i = 0; i < 5; ++i) {
    partial.push_back(std::make_unique<Client>(s.port()));
    partial.back()->Send(part);
  }
  // A keep-alive connection in the middle of its second header.
  partial.push_back(std::make_unique<Client>(s.port()));
  ASSERT_TRUE(Served(*partial.back()));
  partial.back()->Send(part);
  // New slow headers until the listener is gone.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread stream([&] {
    std::vector<std::unique_ptr<Client>> mine;
    while (!stop.load() && mine.size() < 2000) {
      try {
        mine.push_back(std::make_unique<Client>(s.port()));
        mine.back()->Send(part);
        ++opened;
      } catch (const std::exception&) {
        return;  // refused: the listener is closed
      }
    }
  });
  while (opened.load() < 20) std::this_thread::yield();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  Status st = s.Shutdown(ctx);
  EXPECT_THAT(st, IsOk());
  EXPECT_FALSE(ctx.Done()) << "the drain waited for its whole time";
  stop = true;
  stream.join();
  for (auto& c : partial) EXPECT_EQ(c->ReadAll(), "");
  cancel();
}

TEST(Server, ServeReturnsServerClosedAfterShutdown) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  ServerOptions o;
  o.handler = Describe;
  Server server(std::move(o));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(std::move(*l)); });
  while (server.LocalAddress().empty()) std::this_thread::yield();
  EXPECT_TRUE(server.Shutdown(Context::Background()).has_value());
  Status st = serving.get();
  ASSERT_THAT(st, ErrorIs(ErrServerClosed));
}

}  // namespace
}  // namespace brimoth::net
