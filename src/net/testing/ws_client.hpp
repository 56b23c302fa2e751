// A small blocking WebSocket client for tests, over a plain socket to 127.0.0.1, with its own
// frame codec so a test controls what a library would do by itself: which Origin and
// subprotocols it sends, whether it answers pings, and the close code and reason it sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.hpp"

namespace brimoth::net::testing {

struct WsClientOptions {
  std::string host = "127.0.0.1";  // the Host header
  std::string origin;              // sent when not empty
  std::vector<std::string> subprotocols;
  std::vector<std::pair<std::string, std::string>> headers;  // further request headers
  bool answer_pings = true;
  // SO_RCVBUF in bytes when above 0: a peer that stops reading then holds back little.
  int receive_buffer = 0;
};

struct WsFrame {
  enum Kind { kText = 1, kBinary = 2 } kind = kBinary;
  std::string data;
};

class WsClient {
 public:
  // Sends the upgrade to `path` (with its query) and reads the answer's header. A refused
  // upgrade is no error: HttpStatus() tells the answer's status and Body() its body.
  static Result<std::unique_ptr<WsClient>> Connect(std::uint16_t port, std::string_view path,
                                                   WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int HttpStatus() const { return status_; }
  const std::string& Body() const { return body_; }
  // The subprotocol the server chose, "" when none.
  const std::string& Subprotocol() const { return subprotocol_; }

  Status Send(std::string_view data, bool binary = true);
  Status SendPing(std::string_view payload);
  Status SendPong(std::string_view payload);
  // A close frame, without waiting for the answer (Read then returns what came before it).
  Status SendClose(int code, std::string_view reason);
  // The next data message within `timeout`, answering pings on the way when asked to.
  // ErrPeerClosed once the server's close frame came (CloseCode/CloseReason tell them, and the
  // close is answered); another error on a time-out or a broken connection.
  Result<WsFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a close frame and waits for the server's answer within `timeout`.
  Status Close(int code, std::string_view reason,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the socket without a closing handshake.
  void Drop();

  void SetAnswerPings(bool on) { options_.answer_pings = on; }
  int PingsSeen() const { return pings_; }
  // The payloads of the pings seen, in order.
  const std::vector<std::string>& PingPayloads() const { return ping_payloads_; }
  int PongsSeen() const { return pongs_; }
  int CloseCode() const { return close_code_; }
  const std::string& CloseReason() const { return close_reason_; }

 private:
  WsClient() = default;
  Status SendFrame(int opcode, std::string_view payload);
  Status Fill(std::size_t need, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  WsClientOptions options_;
  int status_ = 0;
  std::string body_;
  std::string subprotocol_;
  std::string buf_;  // received, not yet parsed
  int pings_ = 0;
  std::vector<std::string> ping_payloads_;
  int pongs_ = 0;
  int close_code_ = 0;
  std::string close_reason_;
  bool close_sent_ = false;
};

inline const Error ErrPeerClosed = Error::New("ws client: the server closed the connection");

}  // namespace brimoth::net::testing
