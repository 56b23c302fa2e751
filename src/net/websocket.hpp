// A WebSocket over a connection taken from the HTTP server, without the WebSocket library's
// types. Everything runs on the connection's strand (`Executor()`): callbacks run there and must
// not block, and the awaitable forms suit coroutines spawned on that strand.
//
// Output has one writer, so no two writes on the socket overlap, in this order of precedence:
//   1. direct writes (the handshake, `WriteDirect`, pings, the close), in call order, each with
//      its own deadline and result;
//   2. queued messages (`Send`), in call order, at most `queue_capacity` of them waiting and
//      `queue_bytes` together waiting or being written: a message leaves the byte count once
//      the kernel has taken its last byte. A sender that finds the queue full waits for room
//      (see AsyncSend), then fails with ErrWebSocketQueueFull; each queued write has
//      `write_timeout`.
// A write that misses its deadline closes the socket, which fails every pending operation.
// Once the peer's close frame has been read (or the stream closes for a fault of the peer's),
// nothing is written after the close's answer: what was not yet written fails.
// Messages are written whole, never fragmented. At most one read may be outstanding; pongs
// (and so `Ping`) are seen only while a read is outstanding.
//
// Once the server that handed the connection over has stopped its I/O threads, every operation
// fails with ErrWebSocketClosed at once, and the blocking forms never wait for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.hpp"
#include "src/net/http.hpp"

namespace brimoth::net {

// The peer closed the connection (or it was closed here); CloseCode/CloseReason tell how.
inline const Error ErrWebSocketClosed = Error::New("websocket: connection closed");
// The send queue stayed full for the whole wait.
inline const Error ErrWebSocketQueueFull = Error::New("websocket: send queue full");
// A write missed its deadline; the socket was closed.
inline const Error ErrWebSocketWriteTimeout =
    Error::Wrap("websocket: write deadline exceeded", ErrWebSocketClosed);
// MoveTo found the socket with work pending; it stays where it was.
inline const Error ErrWebSocketBusy = Error::New("websocket: operations pending");
// No pong within the ping's limit (the socket stays open; the caller decides).
inline const Error ErrWebSocketPingTimeout = Error::New("websocket: no pong in time");

// Close status codes used by the servers here.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseMessageTooBig = 1009;

struct WebSocketOptions {
  // Echoed in the handshake when the client offers it; a client that offers none (or others
  // only) is accepted without a subprotocol.
  std::string subprotocol;
  // Largest message accepted; a larger one fails the read and closes with 1009.
  std::size_t read_limit = 1 << 20;
  // Refuse with 403 an upgrade whose Origin names a host other than the request's Host
  // ("null" included; ASCII case ignored). An upgrade without Origin passes.
  bool same_origin = true;
  // Messages that may wait in the send queue, and the bytes they may hold together (0: no
  // bound); a message larger than the byte bound is queued only when the queue is empty.
  std::size_t queue_capacity = 128;
  std::size_t queue_bytes = 1 << 20;
  // Deadline of each queued write, from when it begins.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  // Deadline of the handshake's answer.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
};

// One message to send as two pieces, `head` and then `body` from `offset` on, written without
// joining them: a relay re-frames a message it read without copying the payload again.
struct WebSocketParts {
  std::string head;
  std::string body;
  std::size_t offset = 0;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  using Callback = std::function<void(Status)>;

  // Checks the upgrade, takes the connection from `w` and returns at once; the handshake's
  // answer is the first direct write (a failed one fails the first read). Refusals are
  // answered through `w` (403 for a foreign origin, 400 for a request that is no upgrade, 500
  // when the writer cannot hand over).
  static Result<std::shared_ptr<WebSocket>> Accept(ResponseWriter& w, const Request& r,
                                                   const WebSocketOptions& options);

  ~WebSocket();  // closes the socket at once
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The peer has proven who it is: from now on the socket counts only against the server's
  // total bound on connections, no longer against its client address's, so clients behind one
  // address are bounded while they are unknown and not once they are known. Until then the
  // socket counts against both (see ServerOptions), and the server's drain closes it at once.
  void Authenticated();

  // The agreed subprotocol, "" when none.
  std::string Subprotocol() const;
  // The connection's strand (the one it was moved to, once moved).
  boost::asio::any_io_executor Executor() const;

  // Moves the socket onto `to`, the strand of another socket of the same server (of another
  // I/O thread, say), so that work between the two needs no hop between threads. Only while
  // the socket is open and idle: no read, write, ping, close or queued message pending, else
  // ErrWebSocketBusy and it stays where it was. Nothing the peer sent is lost. `done` runs on
  // the new strand; operations started meanwhile from elsewhere follow the socket there.
  void AsyncMoveTo(boost::asio::any_io_executor to, Callback done);
  boost::asio::awaitable<Status> MoveTo(boost::asio::any_io_executor to);

  // On the socket's strand only: queues a message at once when it fits now and no sender waits
  // before it, moving `parts` and `written` out (see AsyncSend); false, with both left as they
  // were, when it would have to wait, the socket is closing, or the caller is elsewhere.
  bool TrySendParts(WebSocketParts& parts, bool binary, Callback& written);

  // One whole message. Fails with ErrWebSocketClosed (CloseCode tells the peer's code) or
  // another error; a message over the read limit fails and the socket is closed with 1009.
  void AsyncRead(std::function<void(Result<WebSocketMessage>)> done);
  // Queues one whole message. `queued` runs once it holds a slot (Ok), or when the queue stays
  // full for `wait` (ErrWebSocketQueueFull) or the socket is closed; `written`, when given, runs
  // after a queued message was written (or failed). A sender still waiting after `wait` waits
  // on while the kernel has taken bytes of the socket within the last second: TCP shows a
  // reader's progress only in steps, a sixteenth of its receive buffer at a time.
  void AsyncSend(std::string data, bool binary, std::chrono::nanoseconds wait, Callback queued,
                 Callback written = {});
  // The same for a message in two pieces.
  void AsyncSendParts(WebSocketParts parts, bool binary, std::chrono::nanoseconds wait,
                      Callback queued, Callback written = {});
  // Writes one whole message ahead of the queue, within `deadline`.
  void AsyncWriteDirect(std::string data, bool binary, std::chrono::nanoseconds deadline,
                        Callback done);
  // Sends a ping with a payload of its own and completes on the pong that echoes it (or that of
  // a later ping: the peer read this one first), or fails at `limit`. Other pongs answer none.
  void AsyncPing(std::chrono::nanoseconds limit, Callback done);
  // The closing handshake with `code` and `reason` (cut to 123 bytes), ahead of the queue;
  // queued messages not yet written are dropped. Past `limit` the socket is closed at once.
  void AsyncClose(int code, std::string reason, std::chrono::nanoseconds limit, Callback done);
  // The closing handshake after what is queued: nothing more is admitted (senders still waiting
  // for room fail), the queued messages are written, then `last` when not empty, then the close
  // with `code` and `reason`. `limit` bounds all of it: past it the socket is closed at once,
  // and the messages not yet written fail.
  void AsyncCloseAfterQueue(std::string last, bool binary, int code, std::string reason,
                            std::chrono::nanoseconds limit, Callback done);
  // Closes the socket at once, without a closing handshake; pending operations fail.
  void Abort();

  boost::asio::awaitable<Result<WebSocketMessage>> Read();
  boost::asio::awaitable<Status> Send(std::string data, bool binary, std::chrono::nanoseconds wait);
  // Completes once queued; `written` runs later, once the message was written (or failed).
  boost::asio::awaitable<Status> SendParts(WebSocketParts parts, bool binary,
                                           std::chrono::nanoseconds wait, Callback written = {});
  boost::asio::awaitable<Status> WriteDirect(std::string data, bool binary,
                                             std::chrono::nanoseconds deadline);
  boost::asio::awaitable<Status> Ping(std::chrono::nanoseconds limit);
  boost::asio::awaitable<Status> Close(int code, std::string reason,
                                       std::chrono::nanoseconds limit);
  boost::asio::awaitable<Status> CloseAfterQueue(std::string last, bool binary, int code,
                                                 std::string reason,
                                                 std::chrono::nanoseconds limit);

  // Blocking forms, for tests and tools; never call them on the connection's strand.
  Result<WebSocketMessage> ReadBlocking();
  Status WriteBlocking(std::string_view data, bool binary,
                       std::chrono::nanoseconds deadline = std::chrono::seconds(5));
  Status CloseBlocking(int code, std::string_view reason,
                       std::chrono::nanoseconds limit = std::chrono::seconds(5));

  // After a read failed with ErrWebSocketClosed: the code and reason the peer sent.
  int CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brimoth::net
