// The relay's load client: many WebSocket peers in one process over Beast in the client role,
// each a coroutine on a strand of its own. A Peer is one socket with an ordered write queue; a
// NodeClient plays an enrolled node of the bench fleet (fleet.hpp) on a Peer: the signed
// challenge, then its serving loop, which notes every pushed trust entry. Browsers are Peers of
// their own in the same runtime.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/trust/testing/keys.hpp"

namespace brimoth::relaybench {

using steady = std::chrono::steady_clock;

std::int64_t SteadyNS(steady::time_point t);

// One request to the bench server's control routes; the answer's JSON, null on any failure.
boost::json::value Control(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view user = {}, std::string_view body = {});

// One WebSocket. Every operation runs on the peer's strand; Send may be called from anywhere and
// keeps the order of its calls.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(boost::asio::any_io_executor ex);
  boost::asio::any_io_executor Executor() { return ws_.get_executor(); }

  // TCP connect and the upgrade to `path`, offering `subprotocol`; false on any failure.
  boost::asio::awaitable<bool> Open(std::uint16_t port, std::string path,
                                    std::string subprotocol);
  // The next whole message; nullopt once the socket is closed or failed (CloseCode tells).
  boost::asio::awaitable<std::optional<std::string>> Read();
  void Send(std::string message);
  // Starts the closing handshake (after what is queued), or drops the socket at once.
  void Close();
  void Drop();
  int CloseCode() const { return closeCode_.load(); }
  // Bytes the socket buffers hold for this peer (the read buffer's capacity).
  std::size_t ReadCapacity() const { return buf_.capacity(); }

 private:
  boost::asio::awaitable<void> writer();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> queue_;  // on the strand
  bool writing_ = false;           // on the strand
  bool closeAfter_ = false;        // on the strand
  std::atomic<int> closeCode_{0};
};

// A node of the fleet. Run connects, authenticates and serves until the socket ends.
class NodeClient : public std::enable_shared_from_this<NodeClient> {
 public:
  NodeClient(boost::asio::any_io_executor ex, int ws, int n);

  boost::asio::awaitable<void> Run(std::uint16_t port);

  // What a node frame of a session does; set before Run. Default: nothing.
  std::function<void(NodeClient&, std::string&& frame)> onSessionFrame;
  // What a control message other than trust_append does (session_open, session_closed).
  std::function<void(NodeClient&, std::string&& frame)> onControl;

  const int workspace, index;
  const std::shared_ptr<Peer> peer;

  // Filled as the run goes; read from any thread once `authed` or `failed` is set.
  std::atomic<bool> authed{false}, failed{false};
  std::atomic<std::int64_t> authOKAtNS{0};
  std::atomic<std::int64_t> lastSeq{-1};
  std::atomic<std::int64_t> lastSeqAtNS{0};
  std::string failure;  // written before `failed`

 private:
  trust::testing::TestKey key_;
  std::string id_;
};

}  // namespace brimoth::relaybench
