/*
 * Speaks the client side of WebSocket over one blocking loopback socket. Connect sends the upgrade
 * and parses the answer's header; after a 101, messages go out through SendFrame and come in
 * through Read. Fill is the single place that receives: it appends to buf_, and Connect and Read
 * take what they have parsed off its front, so bytes that arrive early wait there for the next
 * reader. No lock guards this state.
 */
#include "src/net/testing/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "src/net/internal/text.hpp"

namespace brimoth::net::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called before anything else can overwrite it.
Error Sys(std::string_view what) { return Error::New(std::string(what) + ": " + strerror(errno)); }

}  // namespace

Result<std::unique_ptr<WsClient>> WsClient::Connect(std::uint16_t port, std::string_view path,
                                                    WsClientOptions options) {
  // Owned from the start, so each early return below runs the destructor, which closes a socket
  // already opened.
  std::unique_ptr<WsClient> c(new WsClient());
  c->options_ = std::move(options);
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Fail(Sys("socket"));
  if (c->options_.receive_buffer > 0) {
    // Before connecting, so the window the server sees stays small.
    int size = c->options_.receive_buffer;
    if (::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
      return Fail(Sys("setsockopt"));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(Sys("connect"));
  }
  // Without Nagle's delay a small frame leaves at once; a failure here is ignored.
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + c->options_.host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!c->options_.origin.empty()) req += "Origin: " + c->options_.origin + "\r\n";
  if (!c->options_.subprotocols.empty()) {
    req += "Sec-WebSocket-Protocol: ";
    for (std::size_t i = 0; i < c->options_.subprotocols.size(); ++i) {
      if (i > 0) req += ", ";
      req += c->options_.subprotocols[i];
    }
    req += "\r\n";
  }
  for (const auto& [k, v] : c->options_.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  if (::send(c->fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return Fail(Sys("send upgrade"));
  }

  // One deadline covers both the header and a refusal's body.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = c->buf_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held makes Fill receive at least once.
    BRIMOTH_RETURN_IF_ERROR(c->Fill(c->buf_.size() + 1, deadline));
  }
  // The last header line keeps its CRLF, so the loop below finds an end for every line. The erase
  // drops the blank line too and leaves what followed it, perhaps a first frame sent right behind
  // the 101, for Read.
  std::string head = c->buf_.substr(0, end + 2);
  c->buf_.erase(0, end + 4);
  if (head.size() < 12) return Fail(Error::New("ws client: short status line"));
  // In "HTTP/1.1 101" the code fills positions 9 to 11, hence the minimum of 12 characters above.
  c->status_ = std::stoi(head.substr(9, 3));
  std::size_t content_length = 0;
  for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view line(head.data() + pos, eol - pos);
    pos = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (detail::EqualsFold(name, "Sec-WebSocket-Protocol")) c->subprotocol_ = std::string(value);
    if (detail::EqualsFold(name, "Content-Length")) {
      content_length = std::stoul(std::string(value));
    }
  }
  if (c->status_ != 101) {
    // The answer's body, as far as it is framed by its length; best effort.
    (void)c->Fill(content_length, deadline);  // a short body is read as far as it came
    c->body_ = c->buf_.substr(0, std::min(content_length, c->buf_.size()));
  }
  return c;
}

WsClient::~WsClient() { Drop(); }

// Resetting fd_ makes a second call harmless, including the destructor's, and lets later sends
// fail as not connected.
void WsClient::Drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns once buf_ holds at least `need` bytes, possibly more, and without touching the socket
// when it already does. On failure the bytes received so far stay in buf_; Connect relies on that
// for a short body.
Status WsClient::Fill(std::size_t need, Clock::time_point deadline) {
  char tmp[65536];
  while (buf_.size() < need) {
    if (fd_ < 0) return Fail(Error::New("ws client: not connected"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before poll, which would take a negative time-out as no limit. Less than a whole
    // millisecond left counts as timed out.
    if (left.count() <= 0) return Fail(Error::New("ws client: timed out"));
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // The time left is computed anew on each turn, so interruptions don't extend the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sys("poll"));
    if (n == 0) return Fail(Error::New("ws client: timed out"));
    ssize_t got = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Sys("recv"));
    if (got == 0) return Fail(Error::New("ws client: connection closed without a close frame"));
    buf_.append(tmp, static_cast<std::size_t>(got));
  }
  return Ok();
}

// Sends the payload as one final frame, masked as the protocol demands of a client.
Status WsClient::SendFrame(int opcode, std::string_view payload) {
  if (fd_ < 0) return Fail(Error::New("ws client: not connected"));
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  // The high bit of the length byte marks the frame as masked. A payload of 300 bytes is written
  // as 126, then 0x01 0x2C; from 65536 on, 127 and eight bytes, high byte first.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uint32_t key = rng();
  char mask[4];
  std::memcpy(mask, &key, 4);
  f.append(mask, 4);
  std::size_t start = f.size();
  f.append(payload);
  // Masks the copy in `f`, counting from the payload's first byte.
  for (std::size_t i = 0; i < n; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
  std::size_t sent = 0;
  while (sent < f.size()) {
    ssize_t k = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Fail(Sys("send"));
    sent += static_cast<std::size_t>(k);
  }
  return Ok();
}

Status WsClient::Send(std::string_view data, bool binary) {
  return SendFrame(binary ? 2 : 1, data);
}

Status WsClient::SendPing(std::string_view payload) { return SendFrame(0x9, payload); }

Status WsClient::SendPong(std::string_view payload) { return SendFrame(0xA, payload); }

Status WsClient::SendClose(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  // Set before sending, so that Read doesn't answer the server's reply with a second close frame.
  close_sent_ = true;
  return SendFrame(0x8, payload);
}

// Each turn parses one frame. Control frames may arrive between the fragments of a message, so
// they `continue` past the `fin` test and leave `msg` as it was. The deadline spans all turns:
// pings don't renew it.
Result<WsFrame> WsClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  WsFrame msg;
  bool started = false;
  for (;;) {
    BRIMOTH_RETURN_IF_ERROR(Fill(2, deadline));
    auto b0 = static_cast<unsigned char>(buf_[0]);
    auto b1 = static_cast<unsigned char>(buf_[1]);
    bool fin = (b0 & 0x80) != 0;
    int opcode = b0 & 0x0f;
    std::size_t len = b1 & 0x7f;
    std::size_t hdr = 2;
    if (len == 126) {
      BRIMOTH_RETURN_IF_ERROR(Fill(4, deadline));
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      hdr = 4;
    } else if (len == 127) {
      BRIMOTH_RETURN_IF_ERROR(Fill(10, deadline));
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      hdr = 10;
    }
    if ((b1 & 0x80) != 0) return Fail(Error::New("ws client: masked frame from the server"));
    // Nothing is erased before the whole frame is here, so after a time-out in mid-frame a later
    // Read parses that frame from its start.
    BRIMOTH_RETURN_IF_ERROR(Fill(hdr + len, deadline));
    std::string payload = buf_.substr(hdr, len);
    buf_.erase(0, hdr + len);
    switch (opcode) {
      case 0x9:  // ping
        ++pings_;
        ping_payloads_.push_back(payload);
        if (options_.answer_pings) BRIMOTH_RETURN_IF_ERROR(SendFrame(0xA, payload));
        continue;
      case 0xA:  // pong
        ++pongs_;
        continue;
      case 0x8: {  // close
        // 1005 is the protocol's reserved code for a close frame that carried none.
        close_code_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1])
                                          : 1005;
        close_reason_ = payload.size() > 2 ? payload.substr(2) : "";
        if (!close_sent_) {
          close_sent_ = true;
          (void)SendFrame(0x8, payload.substr(0, 2));  // best effort: the server may be gone
        }
        // The handshake is over: our end of the stream too, so the server's teardown ends.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
        return Fail(ErrPeerClosed);
      }
      case 0x0:
        msg.data += payload;
        break;
      case 0x1:
      case 0x2:
        // Later fragments must come with opcode 0, so a second text or binary opcode means the
        // previous message was never finished.
        if (started) return Fail(Error::New("ws client: new message inside a fragmented one"));
        started = true;
        msg.kind = opcode == 1 ? WsFrame::kText : WsFrame::kBinary;
        msg.data = std::move(payload);
        break;
      default:
        return Fail(Error::New("ws client: unknown opcode"));
    }
    if (fin) return msg;
  }
}

// Data messages that arrive before the server's close are read and dropped; ErrPeerClosed is the
// success case here.
Status WsClient::Close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  BRIMOTH_RETURN_IF_ERROR(SendClose(code, reason));
  for (;;) {
    auto r = Read(timeout);
    if (!r) {
      if (r.error().Is(ErrPeerClosed)) return Ok();
      return Fail(r.error());
    }
  }
}

}  // namespace brimoth::net::testing
