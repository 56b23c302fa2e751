// A WebSocket over a connection taken from the HTTP server, without the WebSocket library's
// types. Operations are asynchronous with callbacks that run on the connection's I/O strand
// (they must not block); the blocking forms wait for them and must never be called from such a
// callback. Outgoing frames (messages, pings, close) are queued, so callers may send from any
// thread without overlapping writes; at most one read may be outstanding.
#pragma once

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

struct WebSocketOptions {
  // Echoed in the handshake when the client offers it; a client that offers none (or others
  // only) is accepted without a subprotocol.
  std::string subprotocol;
  // Largest message accepted; a larger one fails the read and closes with 1009.
  std::size_t read_limit = 1 << 20;
  // Refuse with 403 an upgrade whose Origin names a host other than the request's Host.
  bool same_origin = true;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  // Checks the upgrade, takes the connection from `w` and completes the handshake. Refusals are
  // answered through `w` (403 for a foreign origin, 400 for a request that is no upgrade, 500
  // when the writer cannot hand over); a failed handshake is answered by the handshake itself.
  static Result<std::shared_ptr<WebSocket>> Accept(ResponseWriter& w, const Request& r,
                                                   const WebSocketOptions& options);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The agreed subprotocol, "" when none.
  std::string Subprotocol() const;

  void AsyncRead(std::function<void(Result<WebSocketMessage>)> done);
  void AsyncWrite(std::string data, bool binary, std::function<void(Status)> done = {});
  void AsyncPing(std::function<void(Status)> done = {});
  void AsyncClose(int code, std::string reason, std::function<void(Status)> done = {});

  Result<WebSocketMessage> Read();
  Status Write(std::string_view data, bool binary);
  Status Ping();
  Status Close(int code, std::string_view reason);

  // Closes the socket at once, without a closing handshake; pending operations fail.
  void Abort();

  // After a read failed with ErrWebSocketClosed: the code and reason the peer sent.
  int CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brimoth::net
