// The relay's load client: many WebSocket peers in one process over Beast in the client role.
// Each peer lives on one of the client's threads, each thread running an event loop of its own:
// a peer's reads, writes and timers never hop between threads nor take a lock to serialise
// (on one shared loop of several threads they did, and the client spent more CPU per frame than
// the server it measured). A Peer is one socket with an ordered write queue; a
// NodeClient plays an enrolled node of the bench fleet (fleet.hpp) on a Peer: the signed
// challenge, then its serving loop, which notes every pushed trust entry and echoes its
// sessions' frames; a BrowserClient opens a session with a ticket and checks every frame that
// comes back: its session's tag and the next sequence number, or the run fails.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/trust/testing/keys.hpp"

namespace brimoth::relaybench {

using steady = std::chrono::steady_clock;
// The event loop of one client thread: every peer runs on one.
using LoopExecutor = boost::asio::io_context::executor_type;

std::int64_t SteadyNS(steady::time_point t);

// One request to the bench server; the answer's JSON, null on any failure or a status other
// than 200.
boost::json::value Control(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view user = {}, std::string_view body = {});

// A session's pass: the ticket text and the 16-byte sid it names.
struct Ticket {
  std::string ticket;
  std::string sid;
};
std::optional<Ticket> GetTicket(std::uint16_t port, const std::string& user,
                                const std::string& node_id);

// Payloads of the session scenarios: the session's tag (4 bytes), a sequence number (8), the
// sender's steady-clock time (8), filler up to `size` (at least 20).
std::string MakePayload(std::uint32_t tag, std::uint64_t seq, std::size_t size);
struct PayloadHead {
  std::uint32_t tag = 0;
  std::uint64_t seq = 0;
  std::int64_t sentNS = 0;
};
std::optional<PayloadHead> ReadPayload(std::string_view payload);

// One WebSocket. Every operation runs on the peer's loop; Send may be called from anywhere and
// keeps the order of its calls.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(LoopExecutor ex);
  boost::asio::any_io_executor Executor() { return ws_.get_executor(); }
  LoopExecutor Loop() { return ws_.get_executor(); }

  // TCP connect and the upgrade to `path`, offering `subprotocol` (none when empty); false on
  // any failure.
  boost::asio::awaitable<bool> Open(std::uint16_t port, const std::string& path,
                                    const std::string& subprotocol);
  // The next whole message; nullopt once the socket is closed or failed (CloseCode tells).
  boost::asio::awaitable<std::optional<std::string>> Read();
  void Send(std::string message);
  // Messages queued and not yet written; on the loop only.
  std::size_t Queued() const { return queue_.size(); }
  // Starts the closing handshake (after what is queued), or drops the socket at once.
  void Close();
  void Drop();
  // 0 while open; the peer's close code, or -1 for a socket that failed without one.
  int CloseCode() const { return closeCode_.load(); }

 private:
  // Writes the queue's front, then the next, then the close when asked for; one write at a
  // time, with plain completions (no coroutine frame per message).
  void writeNext();

  boost::beast::websocket::stream<
      boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>>
      ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> queue_;  // on the loop
  bool writing_ = false;           // on the loop
  bool closeAfter_ = false;        // on the loop
  std::atomic<int> closeCode_{0};
};

// A node of the fleet. Run connects, authenticates and serves until the socket ends. Node
// frames of its sessions are echoed back as they came (type, sid, payload) unless
// onSessionFrame is set.
class NodeClient : public std::enable_shared_from_this<NodeClient> {
 public:
  NodeClient(LoopExecutor ex, int ws, int n);

  boost::asio::awaitable<void> Run(std::uint16_t port);

  // Hooks, set before Run; they run on the node's loop.
  std::function<void(NodeClient&, std::string&& frame)> onSessionFrame;
  std::function<void(NodeClient&, const std::string& sid)> onSessionOpen;
  std::function<void(NodeClient&, const std::string& sid)> onSessionClosed;

  const std::string& ID() const { return id_; }

  const int workspace, index;
  const std::shared_ptr<Peer> peer;

  // Filled as the run goes; read from any thread once `authed` or `failed` is set.
  std::atomic<bool> authed{false}, failed{false};
  std::atomic<std::int64_t> authOKAtNS{0};
  std::atomic<std::int64_t> lastSeq{-1};
  std::atomic<std::int64_t> lastSeqAtNS{0};
  std::atomic<std::uint64_t> opened{0};
  std::string failure;  // written before `failed`

 private:
  trust::testing::TestKey key_;
  std::string id_;
};

// A browser's terminal session. Every frame that comes back must be a DATA frame of this
// session's tag with the next sequence number; anything else breaks the session for good.
class BrowserClient : public std::enable_shared_from_this<BrowserClient> {
 public:
  BrowserClient(LoopExecutor ex, std::uint32_t tag);

  // The session socket with `ticket`, or (path "/echo") the bench server's plain echo.
  boost::asio::awaitable<bool> Open(std::uint16_t port, const std::string& path);

  // Keeps `window` frames of `size` bytes in flight until `until`, then collects what is still
  // out. Echo time of every frame goes to `rtts` when given.
  boost::asio::awaitable<void> Echo(std::size_t size, int window, steady::time_point until,
                                    std::vector<std::int64_t>* rtts = nullptr);
  // Sends one frame of `size` bytes every `interval` until `until`, the first `phase` after the
  // start, reading on the side.
  boost::asio::awaitable<void> Paced(std::size_t size, std::chrono::nanoseconds interval,
                                     steady::time_point until, std::vector<std::int64_t>* rtts,
                                     std::int64_t* maxGapNS = nullptr,
                                     std::chrono::nanoseconds phase = {});
  // Reads and checks frames until the socket ends (a session held open idle).
  boost::asio::awaitable<void> Hold();
  // Gives up on a session whose frames stopped coming back: breaks it (on its loop, where its
  // reader breaks it too) and drops the socket, which ends the reader.
  void Abandon();

  const std::uint32_t tag;
  const std::shared_ptr<Peer> peer;

  std::atomic<std::uint64_t> sent{0}, received{0}, bytes{0};
  std::atomic<bool> broken{false};
  std::string why;  // written on the loop before `broken`

 private:
  bool check(const std::optional<std::string>& m, std::vector<std::int64_t>* rtts);
  void breakWith(std::string reason);
};

}  // namespace brimoth::relaybench
