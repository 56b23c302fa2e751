// Test support: the real HTTP server on 127.0.0.1 port 0 around a handler, and a client that
// sends one request per connection (asking the server to close it), from a loopback address of
// its choosing, and reads the whole answer by a deadline.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/net/http.hpp"
#include "src/net/server.hpp"

namespace brimoth::net::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The answer to one request; status 0 when none came.
struct Response {
  int status = 0;
  net::Headers headers;  // as sent, without the blanks after each colon
  std::string body;
};

// How Exchange sends.
struct ExchangeOptions {
  // The client's own address, a loopback one such as "127.0.0.2" (each a client of its own to
  // the server's per-address bounds and limits); empty: the kernel's choice.
  std::string_view from;
  // For the whole answer, from the connect: a server still silent or sending then fails the
  // test instead of hanging it. Seconds of margin over anything a server under test waits for.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

namespace detail {

// A TCP socket from `from` (the kernel's choice when empty) connected to 127.0.0.1:`port`, or -1.
// An address that cannot be bound fails the test; a refused connect fails nothing.
inline int ConnectLoopback(std::uint16_t port, std::string_view from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!from.empty() && (::inet_pton(AF_INET, std::string(from).c_str(), &addr.sin_addr) != 1 ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    ADD_FAILURE() << "cannot bind " << from;
    ::close(fd);
    return -1;
  }
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Until `fd` is ready for `events` (or has an error for the next call to report); false once
// `deadline` has passed.
inline bool AwaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

}  // namespace detail

// Sends `request` on a connection of its own and reads until the server closes it. No answer
// (no connection, or a close before a whole header) gives status 0 and fails nothing, for the
// tests in which none is the point; `why`, when given, then says what happened. A connection
// the server still holds at the deadline gives status 0 as well, and fails the test.
inline Response Exchange(std::uint16_t port, std::string_view request, std::string* why = nullptr,
                         const ExchangeOptions& options = {}) {
  Response out;
  auto missing = [&](std::string what) {
    if (why != nullptr) *why = std::move(what);
    return Response{};
  };
  const int fd = detail::ConnectLoopback(port, options.from);
  if (fd < 0) return missing("connect failed");
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool late = false;
  for (size_t sent = 0; sent < request.size();) {
    if (!detail::AwaitReady(fd, POLLOUT, deadline)) {
      late = true;
      break;
    }
    ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  while (!late) {
    if (!detail::AwaitReady(fd, POLLIN, deadline)) {
      late = true;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (late) {
    ADD_FAILURE() << "no whole answer within " << options.deadline.count()
                  << " ms, only: " << raw.substr(0, 200);
    return missing("no whole answer by the deadline");
  }

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return missing("no complete header in: " + raw);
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

// Exchange where an answer is due: none fails the test.
inline Response RoundTrip(std::uint16_t port, std::string_view request) {
  std::string why;
  Response out = Exchange(port, request, &why);
  if (out.status == 0) ADD_FAILURE() << why;
  return out;
}

// A connection from a loopback address of its own, kept open once one request on it has been
// answered: what holds a place in the server's connection bounds.
class HeldConnection {
 public:
  // Null when the server closed the connection before answering (as it does past a bound).
  static std::unique_ptr<HeldConnection> Open(
      std::uint16_t port, std::string_view from,
      std::string_view request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    const int fd = detail::ConnectLoopback(port, from);
    if (fd < 0) return nullptr;
    auto c = std::unique_ptr<HeldConnection>(new HeldConnection(fd));
    if (::send(c->fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return nullptr;
    }
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c->fd_, buf, sizeof buf, 0);
      if (n <= 0) return nullptr;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return c;
  }
  // Open, once the server has seen earlier connections go (within `patience`).
  static std::unique_ptr<HeldConnection> OpenSoon(
      std::uint16_t port, std::string_view from,
      std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    for (auto i = patience.count() / 50; i >= 0; --i) {
      if (auto c = Open(port, from)) return c;
      ::usleep(50000);
    }
    return nullptr;
  }
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

 private:
  explicit HeldConnection(int fd) : fd_(fd) {}
  int fd_;
};

inline std::string Request(std::string_view method, std::string_view target,
                           const Fields& headers = {}, std::string_view body = {}) {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The real server on 127.0.0.1 with a port of its own, from construction to destruction.
class TestServer {
 public:
  // How the server ends with its TestServer: by a Shutdown that must succeed within five
  // seconds, or at once, as ~Server ends it (open connections closed, requests abandoned), for
  // the tests that leave requests or sockets behind on purpose.
  enum class End { kShutdown, kAtOnce };

  explicit TestServer(net::Handler handler, std::size_t worker_threads = 8)
      : TestServer([&] {
          net::ServerOptions options;
          options.handler = std::move(handler);
          options.worker_threads = worker_threads;
          return options;
        }()) {}
  // A server of `options` with `handler` for its handler that ends at once: for the tests of
  // the server itself.
  static TestServer EndsAtOnce(net::Handler handler, net::ServerOptions options = {}) {
    options.handler = std::move(handler);
    return TestServer(std::move(options), End::kAtOnce);
  }
  explicit TestServer(net::ServerOptions options, End end = End::kShutdown) : end_(end) {
    auto listener = net::Listener::Listen("127.0.0.1", 0);
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().Message();
      return;
    }
    port_ = listener->Port();
    server_ = std::make_unique<net::Server>(std::move(options));
    EXPECT_TRUE(server_->Start(std::move(*listener)).has_value());
    EXPECT_EQ(server_->LocalAddress(), "127.0.0.1:" + std::to_string(port_));
  }
  ~TestServer() {
    if (server_ && end_ == End::kShutdown) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      EXPECT_TRUE(server_->Shutdown(ctx).has_value());
      cancel();
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Response Do(std::string_view method, std::string_view target, const Fields& headers = {},
              std::string_view body = {}) {
    return RoundTrip(port_, Request(method, target, headers, body));
  }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" and `path`, for an outbound client.
  std::string URL(std::string_view path = {}) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The test's own Shutdown (its result is the test's to judge); the server then ends at once.
  Status Shutdown(const Context& ctx) {
    end_ = End::kAtOnce;
    return server_->Shutdown(ctx);
  }
  // Ends the server now, at once.
  void Stop() { server_.reset(); }

 private:
  End end_;
  std::uint16_t port_ = 0;
  std::unique_ptr<net::Server> server_;
};

}  // namespace brimoth::net::testing
