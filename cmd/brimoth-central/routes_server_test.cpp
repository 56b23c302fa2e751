// The route table behind the real HTTP server, over sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/brimoth-central/routes.hpp"
#include "src/central/console/console.hpp"
#include "src/net/server.hpp"

namespace brimoth::central {
namespace {

struct Response {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// One request on its own connection; the server closes it after answering.
Response RoundTrip(std::uint16_t port, const std::string& request) {
  Response out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
    ::close(fd);
    return out;
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no complete header in: " << raw;
    return out;
  }
  std::string head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  out.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string field =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.Add(field.substr(0, colon), value);
  }
  return out;
}

std::string Request(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n";
}

class OkPinger : public Pinger {
 public:
  Status Ping(const Context&) override { return Ok(); }
};

net::Handler Stub(std::string name) {
  return [name](net::ResponseWriter& w, net::Request&) { w.Write(name); };
}

TEST(RouteTableServerTest, RepresentativeRows) {
  auto console = console::Handler();
  ASSERT_TRUE(console.has_value());
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  std::uint16_t port = listener->Port();
  net::ServerOptions options;
  options.handler =
      NewRouter(std::make_shared<OkPinger>(), *console, {},
                {Stub("auth"), Stub("cli"), Stub("enroll"), nullptr, Stub("devices")});
  net::Server server(std::move(options));
  ASSERT_TRUE(server.Start(std::move(*listener)).has_value());

  auto healthz = RoundTrip(port, Request("GET", "/healthz"));
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.body, R"({"status":"ok"})");
  EXPECT_EQ(healthz.headers.Get("Content-Type"), "application/json");

  auto head = RoundTrip(port, Request("HEAD", "/healthz"));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers.Get("Allow"), "GET");

  auto unknown = RoundTrip(port, Request("FOO", "/me"));
  EXPECT_EQ(unknown.status, 405);
  EXPECT_FALSE(unknown.headers.Has("Allow"));
  EXPECT_EQ(unknown.body, "");

  auto api404 = RoundTrip(port, Request("GET", "/api/v1/unknown"));
  EXPECT_EQ(api404.status, 404);
  EXPECT_EQ(api404.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(api404.body, R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})");

  auto bearer = RoundTrip(port, Request("GET", "/api/v1/me", "Authorization: Bearer tok\r\n"));
  EXPECT_EQ(bearer.body, "cli");
  auto cookie = RoundTrip(port, Request("GET", "/api/v1/me", "Cookie: a=b\r\n"));
  EXPECT_EQ(cookie.body, "auth");

  // Navigations to pairing paths reach the console; the built-in placeholder has no
  // client-side routes, so it answers its plain 404 rather than the pairing service.
  auto nav = RoundTrip(port, Request("GET", "/devices/pending/ABCD-EFGH", "Accept: text/html\r\n"));
  EXPECT_EQ(nav.status, 404);
  EXPECT_EQ(nav.body, "404 page not found\n");
  auto api_nav =
      RoundTrip(port, Request("GET", "/api/v1/devices/pending/x", "Accept: text/html\r\n"));
  EXPECT_EQ(api_nav.body, "devices");

  auto page = RoundTrip(port, Request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("brimoth console"), std::string::npos);
  EXPECT_EQ(page.headers.Get("Content-Length"), std::to_string(page.body.size()));
  auto page_head = RoundTrip(port, Request("HEAD", "/"));
  EXPECT_EQ(page_head.status, 200);
  EXPECT_EQ(page_head.body, "");
  EXPECT_EQ(page_head.headers.Get("Content-Length"), std::to_string(page.body.size()));

  auto part = RoundTrip(port, Request("GET", "/", "Range: bytes=0-4\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, page.body.substr(0, 5));

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE(server.Shutdown(ctx).has_value());
  cancel();
}

}  // namespace
}  // namespace brimoth::central
