// Internal to src/net: the connection a handler takes over for a WebSocket, shared by the server
// (which makes it) and the WebSocket wrapper (which uses it). Includes Beast; never include it
// from a public header.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/http.hpp"

namespace brimoth::net::detail {

// An I/O context whose pending work can be destroyed before the context itself. A handed-over
// socket holds the core, so the contexts; a coroutine still waiting on it when the server goes
// (on a timer, say, which no abort reaches) is held by its context in turn. Shut down, the
// context destroys that wait and so lets go of the socket, and the cycle ends.
class IoContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  // Only once the context's thread has ended: the handlers are destroyed on the caller's.
  void Shutdown() { shutdown(); }
};

// Owns the I/O contexts, one per I/O thread: a connection lives on one of them, so a worker
// posting an answer back wakes at most that thread's poller, never a second thread parked on a
// shared queue. Handed-over connections share the core, so their sockets stay valid however
// long they outlive the server's own use of it.
struct IoCore {
  explicit IoCore(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      contexts.push_back(std::make_unique<IoContext>(1));
    }
  }
  // Round robin for new connections.
  boost::asio::io_context& Next() { return *contexts[next++ % contexts.size()]; }

  // Handed-over connections register how to end them, so a server going away can close them
  // while its threads still run: their pending operations then finish and let go of them,
  // instead of staying queued in a context that holds them forever. Once a drain has begun, a
  // connection handed over is ended at once, as AbortUnauthenticated ends those before it.
  std::uint64_t AddHandedOver(std::function<void()> abort) {
    std::uint64_t id;
    bool end;
    {
      MutexLock lk(handed_mu);
      id = ++handed_next;
      handed.emplace(id, HandedOver{abort, false});
      end = draining;
    }
    if (end) abort();
    return id;
  }
  void RemoveHandedOver(std::uint64_t id) {
    MutexLock lk(handed_mu);
    handed.erase(id);
  }
  // The connection's peer has proven who it is: a drain leaves it open.
  void MarkAuthenticated(std::uint64_t id) {
    MutexLock lk(handed_mu);
    if (auto it = handed.find(id); it != handed.end()) it->second.authenticated = true;
  }
  // At a drain: ends every handed-over connection whose peer has not authenticated, and every
  // one handed over from now on.
  void AbortUnauthenticated() {
    std::vector<std::function<void()>> unknown;
    {
      MutexLock lk(handed_mu);
      draining = true;
      for (auto& [id, h] : handed) {
        if (!h.authenticated) unknown.push_back(h.abort);
      }
    }
    for (auto& fn : unknown) fn();
  }
  void AbortHandedOver() {
    std::vector<std::function<void()>> all;
    {
      MutexLock lk(handed_mu);
      for (auto& [id, h] : handed) all.push_back(h.abort);
    }
    for (auto& fn : all) fn();
  }

  struct HandedOver {
    std::function<void()> abort;
    bool authenticated = false;
  };
  std::vector<std::unique_ptr<IoContext>> contexts;
  std::atomic<std::size_t> next{0};
  Mutex handed_mu;
  std::map<std::uint64_t, HandedOver> handed BRIMOTH_GUARDED_BY(handed_mu);
  bool draining BRIMOTH_GUARDED_BY(handed_mu) = false;
  std::uint64_t handed_next BRIMOTH_GUARDED_BY(handed_mu) = 0;
};

// A connection's place in the server's connection bounds, which a handed-over socket keeps for
// as long as it is open: in the total for its whole life, and in its client address's bound
// until its peer has authenticated, so unauthenticated sockets from one address stay bounded
// while an authenticated fleet behind one address is not.
class ConnPlace {
 public:
  virtual ~ConnPlace() = default;  // gives back what is still held
  // Gives back the place in the address's bound; the one in the total stays. Once only.
  virtual void LeaveAddressBound() = 0;
};

class UpgradedConn : public Upgraded {
 public:
  UpgradedConn(std::shared_ptr<IoCore> io_core, boost::asio::ip::tcp::socket sock)
      : core(std::move(io_core)), socket(std::move(sock)) {}
  ~UpgradedConn() override {
    boost::system::error_code ec;
    socket.close(ec);
  }

  std::shared_ptr<IoCore> core;
  boost::asio::ip::tcp::socket socket;  // its executor is the connection's strand
  boost::beast::flat_buffer buffer;     // bytes the client sent after the request header
  boost::beast::http::request<boost::beast::http::empty_body> request;
  std::unique_ptr<ConnPlace> place;
  Logger logger;
};

}  // namespace brimoth::net::detail
