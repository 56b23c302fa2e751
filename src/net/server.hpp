// The HTTP/1.1 server. One I/O context on a few threads owns the sockets; handlers run on a
// separate blocking worker pool and their buffered answers are sent back by the I/O threads.
// The HTTP library stays behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"
#include "src/base/log.hpp"
#include "src/net/http.hpp"

namespace brimoth::net {

// What Serve returns after Shutdown.
inline const Error ErrServerClosed = Error::New("net: server closed");

// An open TCP listening socket. Opening it apart from the server lets a caller learn the real
// port (port 0 picks one) before serving, or hand in a listener opened elsewhere.
class Listener {
 public:
  // `host` is an IP address or a name ("0.0.0.0" for every IPv4 address, "" or "::" for every
  // address of both families).
  static Result<Listener> Listen(std::string_view host, std::uint16_t port);
  // "host:port" or "[v6]:port"; an empty host listens on every address.
  static Result<Listener> Listen(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address, e.g. "127.0.0.1:40123" or "[::1]:8080".
  std::string LocalAddress() const { return local_; }
  std::uint16_t Port() const { return port_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

 private:
  friend class Server;
  Listener(int fd, std::string local, std::uint16_t port)
      : fd_(fd), local_(std::move(local)), port_(port) {}
  int Release();

  int fd_ = -1;
  std::string local_;
  std::uint16_t port_ = 0;
};

// What each request's body may hold outside ServerOptions::max_body_bytes: small bodies, most
// requests', are served however full the budget is, and this much more a connection costs is
// bounded with the connections.
inline constexpr std::size_t kUncountedBodyBytes = 8 << 10;

struct ServerOptions {
  Handler handler;
  // From a connection's accept (and for later requests on it, from the first byte) until the
  // end of the request's header. A connection that has not sent a whole header by then is
  // closed. A keep-alive connection also gets this long, after an answer, to begin its next
  // request.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // A body has to keep arriving: a request that sends none of its body for body_idle_timeout,
  // or has not sent all of it body_timeout after its header ended, is answered 408 and its
  // connection closed.
  std::chrono::nanoseconds body_idle_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  // An answer has to keep leaving: a connection whose peer acknowledges none of it for
  // write_timeout (looked at once per limit, so closed within about twice it) is closed, since a
  // client that never reads would otherwise hold it for ever; one that keeps taking bytes, a few
  // a second, keeps it however long the answer takes. What the kernel holds unsent for a
  // connection is kept small, so answers nobody reads stall at once and the next pipelined
  // request is read only once an answer is all with the kernel. During a drain the limit is at
  // most a second, so such clients do not hold up the stop.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Open connections from one client address (an IPv6 client by its /64), and in all; a new
  // connection past either is closed at once, unanswered. A connection handed over for a
  // WebSocket keeps its place in the total for as long as it is open, and in its address's
  // bound until its peer has authenticated (WebSocket::Authenticated). max_connections 0: the
  // descriptor limit (RLIMIT_NOFILE at Start) less descriptor_reserve.
  std::size_t max_connections_per_address = 256;
  std::size_t max_connections = 0;
  // Peers whose connections count only in the total, never in an address's bound: a proxy
  // carries the connections of many clients. Their body bytes likewise count only in all.
  std::vector<IPPrefix> trusted_proxies;
  // Descriptors kept free for everything but connections (storage, files): a connection
  // accepted onto a descriptor numbered within this reserve below the limit is closed at once.
  // 0: an eighth of the limit, at least 64.
  std::size_t descriptor_reserve = 0;
  // Request line plus header fields, the blank line included, however the bytes arrive; a
  // larger header is answered 431. A chunked body's trailer counts in both caps together with
  // the header.
  std::size_t max_header_bytes = 1 << 20;
  // Header fields of one request; past it the request is answered 431 as soon as the bytes
  // show it, before any field is parsed.
  std::size_t max_header_fields = 256;
  // Request body bytes held in memory at once by all requests together, from the first byte
  // read until the request's handler is done; one client address (an IPv6 client by its /64)
  // may hold at most an eighth of it. A body that would pass either is answered 503 and its
  // connection closed; bodies of other clients go on being served. The first
  // kUncountedBodyBytes of each body count for nothing (see there). Refusals are logged at most
  // once a second, with their count and the address refused most. A body longer than
  // kMaxKeptBody is handed to the handler once that much has come; a rest of more than
  // 256 KiB then ends the connection after the answer instead of being read, and a declared
  // length past kMaxKeptBody gets no 100 Continue.
  std::size_t max_body_bytes = std::size_t{256} << 20;
  // Threads that own the sockets, one I/O context each; connections are spread over them in
  // turn. They never block, so a few serve many connections. 0 means 1; default 2.
  std::size_t io_threads = 2;
  // Handler threads, which may block (on storage, on the network): this many are kept (0 means
  // 1); under blocking load more are started, up to max_worker_threads, and retired once idle.
  std::size_t worker_threads = 32;
  std::size_t max_worker_threads = 1024;
  // Requests this answers true for are handled on the I/O thread that read them, without the
  // hop to a worker and back, which costs more than a short handler does. Only for handlers
  // that never block (no storage, no network, no lock held long): a blocked I/O thread stalls
  // every connection it owns. Such a request's context is never cancelled. Unset: every
  // request goes to the workers.
  std::function<bool(const Request&)> never_blocks;
  // The server's own records (a handler that threw, an internal error); none logs nothing.
  Logger logger;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // stops at once: open connections are closed
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on `listener` and returns; fails when already started or shut down.
  Status Start(Listener listener);
  // Start, then block until Shutdown is called; returns ErrServerClosed then.
  Status Serve(Listener listener);

  // Stops accepting (clients already queued on the listener are taken in first), closes every
  // connection without a whole request (idle, part of a header, waiting for a body) and waits
  // until every request in progress has been answered; a connection whose next request has
  // already arrived is answered, not closed as idle. An answer that makes no progress for a
  // second ends its connection. Or until `ctx` is done: then the remaining connections are
  // closed, the contexts of their requests are cancelled, and ctx's error is returned.
  // Connections handed over for a WebSocket are not waited for: those whose peer has not
  // authenticated (WebSocket::Authenticated), and any handed over from now on, are closed at
  // once; the others stay usable until the Server is destroyed.
  Status Shutdown(const Context& ctx);

  // The bound address once started ("" before).
  std::string LocalAddress() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brimoth::net
