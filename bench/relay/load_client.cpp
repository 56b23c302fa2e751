/*
 * Drives a relay from both ends over loopback. Blocking HTTP calls fetch tickets, and coroutines
 * play the node and the browser over WebSocket, each through its own Peer, which queues outgoing
 * messages and records how the connection ended. The node authenticates first, then answers
 * session frames, by default by sending them straight back. The browser stamps each payload with
 * its tag, a sequence number and a send time, so a returning frame can be checked for owner, order
 * and damage and timed without a lookup table.
 */
#include "bench/relay/load_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <cstring>

#include "bench/relay/fleet.hpp"
#include "src/base/clock.hpp"
#include "src/base/encoding.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relaybench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Steady-clock readings have no fixed epoch, so only differences are meaningful. Round trips work
// because the same process writes the time and reads it back.
std::int64_t SteadyNS(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Runs one request synchronously and blocks the calling thread; the io_context is never run. A
// failed connect, write or read, a status other than 200 and malformed JSON all come back as JSON
// null, so callers test for the type they expect.
boost::json::value Control(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view user, std::string_view body) {
  asio::io_context io;
  beast::tcp_stream s(io);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!user.empty()) req.set("X-Bench-User", user);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(s, req, ec);
  if (ec) return nullptr;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec || res.result_int() != 200) return nullptr;
  auto v = boost::json::parse(res.body(), ec);
  return ec ? boost::json::value(nullptr) : v;
}

std::optional<Ticket> GetTicket(std::uint16_t port, const std::string& user,
                                const std::string& node_id) {
  const auto answer =
      Control(port, "POST", "/v1/relay/ticket", user, R"({"node_id":")" + node_id + "\"}");
  // Also catches the null that Control returns for any failure.
  if (!answer.is_object()) return std::nullopt;
  const auto* ticket = answer.as_object().if_contains("ticket");
  const auto* sid = answer.as_object().if_contains("sid");
  if (!ticket || !ticket->is_string() || !sid || !sid->is_string()) return std::nullopt;
  // The sid arrives as base64url text and is handed on as its decoded bytes, held in a string.
  auto raw = enc::DecodeBase64URL(std::string(sid->as_string()));
  if (!raw) return std::nullopt;
  return Ticket{std::string(ticket->as_string()), std::string(AsText(*raw))};
}

namespace {
// 4 bytes of tag, 8 of sequence and 8 of send time: offsets 0, 4 and 12.
constexpr std::size_t kPayloadHead = 20;

// Copies in host byte order, which suits a payload written and read by the same process. memcpy is
// needed because offsets 4 and 12 need not be aligned for 8-byte values. The caller makes sure the
// bytes exist.
template <class T>
void put(std::string& out, std::size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof(v));
}
template <class T>
T get(std::string_view in, std::size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(v));
  return v;
}
}  // namespace

// A size below 20 is raised to 20, so the head always fits. With size 64 and seq 27, the 20 head
// bytes are followed by 44 letters 'b', since 27 % 26 is 1.
std::string MakePayload(std::uint32_t tag, std::uint64_t seq, std::size_t size) {
  std::string out(std::max(size, kPayloadHead), static_cast<char>('a' + seq % 26));
  put(out, 0, tag);
  put(out, 4, seq);
  // Taken when the payload is built, so time spent waiting in the Peer's queue counts towards the
  // round trip.
  put(out, 12, SteadyNS(steady::now()));
  return out;
}

std::optional<PayloadHead> ReadPayload(std::string_view payload) {
  if (payload.size() < kPayloadHead) return std::nullopt;
  PayloadHead h{get<std::uint32_t>(payload, 0), get<std::uint64_t>(payload, 4),
                get<std::int64_t>(payload, 12)};
  // The filler is the sequence's letter: a frame spliced from two frames shows.
  const char fill = static_cast<char>('a' + h.seq % 26);
  // Compares just the first and last filler bytes, so the cost doesn't grow with the payload. A
  // payload of exactly 20 bytes has no filler, and the size test keeps index 20 in range.
  if (payload.size() > kPayloadHead && (payload[kPayloadHead] != fill || payload.back() != fill)) {
    return std::nullopt;
  }
  return h;
}

// ----- Peer ---------------------------------------------------------------------------------

Peer::Peer(LoopExecutor ex) : ws_(ex) {
  // Each message goes out as a single WebSocket frame.
  ws_.auto_fragment(false);
  // A message above 1 MiB makes the read fail, which Read reports like a closed connection.
  ws_.read_message_max(1 << 20);
  // A client masks what it sends, through a buffer of this size: the 4 KiB default wrote a
  // 64 KiB frame in 16 calls to the kernel.
  ws_.write_buffer_bytes(128 * 1024);
  ws_.binary(true);
}

// Texts by reference: g++ 12 mishandles by-value texts of coroutines; callers keep them alive.
asio::awaitable<bool> Peer::Open(std::uint16_t port, const std::string& path,
                                 const std::string& subprotocol) {
  error_code ec;
  auto& sock = ws_.next_layer();
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // Turns off Nagle's algorithm, so a small frame isn't held back waiting for an acknowledgement.
  // An error here doesn't fail Open: the handshake overwrites ec.
  sock.set_option(tcp::no_delay(true), ec);
  if (!subprotocol.empty()) {
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
  }
  co_await ws_.async_handshake("127.0.0.1", path, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Returns one whole message, or nullopt once the stream has failed. One Read at a time: all reads
// share buf_, and async_read appends to it, hence the clear.
asio::awaitable<std::optional<std::string>> Peer::Read() {
  buf_.clear();
  error_code ec;
  co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The close code is stored before returning, so a caller that gets nullopt can ask for it at
    // once. Without a close frame from the other side it is -1.
    closeCode_ = ws_.reason().code == websocket::close_code::none ? -1 : ws_.reason().code;
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buf_.data());
}

// May be called from any thread, as the queue is touched only on the socket's executor. writing_
// keeps one write in flight, which Beast requires: a message sent meanwhile just joins the queue
// and the running chain picks it up.
void Peer::Send(std::string message) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
    self->queue_.push_back(std::move(m));
    if (!self->writing_) {
      self->writing_ = true;
      self->writeNext();
    }
  });
}

// Sends the queue one message at a time, each completion starting the next. Callers set writing_
// first. The front string stays queued until its write completes, because the buffer points into
// it.
void Peer::writeNext() {
  if (!queue_.empty()) {
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      // Messages still queued are dropped after a failed write.
                      if (ec) {
                        self->queue_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
    return;
  }
  if (!closeAfter_) {
    writing_ = false;
    return;
  }
  // Reached only with an empty queue, so everything queued before Close goes out first. writing_
  // stays true meanwhile, so no write can start during the close.
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code ec) {
    int none = 0;
    // Zero means no code yet: a code that Read has already recorded is kept.
    self->closeCode_.compare_exchange_strong(none, ec ? -1 : websocket::close_code::normal);
    self->writing_ = false;
  });
}

// Orderly end: if a write chain is running, its last step starts the close; otherwise it starts
// here.
void Peer::Close() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    self->closeAfter_ = true;
    if (!self->writing_) {
      self->writing_ = true;
      self->writeNext();
    }
  });
}

// Cuts the TCP connection without a closing handshake. A pending Read then fails, which releases
// the coroutine waiting on it.
void Peer::Drop() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->ws_.next_layer().close(ec);
    int none = 0;
    self->closeCode_.compare_exchange_strong(none, -1);
  });
}

// ----- NodeClient ---------------------------------------------------------------------------

NodeClient::NodeClient(LoopExecutor ex, int ws, int n)
    : workspace(ws),
      index(n),
      peer(std::make_shared<Peer>(ex)),
      key_(trust::testing::TestKey::FromNumber(NodeKeyNumber(ws, n))),
      id_(key_.NodeID()) {}

namespace {

// Takes the whole frame, type byte included, unlike the relay error decoder, which gets the
// payload alone.
std::optional<wire::ControlMessage> controlOf(const std::string& m) {
  auto c = wire::DecodeControlFrame(AsBytes(m));
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Gives -1 for an entry that can't be used, so it can't raise the maximum that Run keeps: from 7,
// the entries 8 and a broken one give 8.
std::int64_t seqOf(const std::string& entry) {
  error_code ec;
  auto v = boost::json::parse(entry, ec);
  if (ec || !v.is_object()) return -1;
  auto* seq = v.as_object().if_contains("seq");
  return seq && seq->is_int64() ? seq->as_int64() : -1;
}

}  // namespace

// Answers the challenge with a signed proof, waits for auth_ok, then serves frames until a read
// fails. Holding self keeps the object alive while the coroutine is suspended.
asio::awaitable<void> NodeClient::Run(std::uint16_t port) {
  auto self = shared_from_this();
  // The text is set before the flag, so whoever sees failed can read the reason.
  auto fail = [this](std::string why) {
    failure = std::move(why);
    failed = true;
  };
  static const std::string kPath = "/v1/node", kProtocol = "brimoth-node-v1";
  if (!co_await peer->Open(port, kPath, kProtocol)) co_return fail("connect");
  auto first = co_await peer->Read();
  if (!first) co_return fail("no challenge");
  auto challenge = controlOf(*first);
  if (!challenge || !std::holds_alternative<wire::ChallengeMessage>(*challenge)) {
    co_return fail("not a challenge");
  }
  const Bytes nonce = std::get<wire::ChallengeMessage>(*challenge).Nonce;
  // Read once, because the signature and the message must carry the same time, just as they carry
  // the same nonce.
  const std::int64_t ts = UnixMillis(SystemClock().Now());
  auto proof = trust::testing::SignNodeAuth(key_, enc::Base64URL(nonce), ts);
  auto sig = enc::DecodeBase64URL(proof.sig);
  auto auth = wire::EncodeControlFrame(wire::NodeAuthMessage{
      id_, static_cast<std::uint64_t>(ts), nonce, 1, "bench", sig.value_or(Bytes{})});
  if (!auth) co_return fail("encode auth");
  peer->Send(std::string(AsText(*auth)));
  auto answer = co_await peer->Read();
  if (!answer) co_return fail("closed before auth_ok (" + std::to_string(peer->CloseCode()) + ")");
  auto ok = controlOf(*answer);
  if (!ok || !std::holds_alternative<wire::AuthOKMessage>(*ok)) {
    auto* refused = ok ? std::get_if<wire::AuthFailMessage>(&*ok) : nullptr;
    co_return fail(refused ? "auth_fail " + refused->Code : "not auth_ok");
  }
  authOKAtNS = SteadyNS(steady::now());
  authed = true;

  for (;;) {
    auto m = co_await peer->Read();
    // A connection that ends after authentication ends Run without setting failed.
    if (!m) break;
    if (m->empty()) continue;
    if (static_cast<std::uint8_t>((*m)[0]) != static_cast<std::uint8_t>(wire::FrameType::CONTROL)) {
      // A callback replaces the echo altogether. Without one, frames of types other than 1 to 3
      // are dropped.
      if (onSessionFrame) {
        onSessionFrame(*this, std::move(*m));
      } else if ((*m)[0] >= 1 && (*m)[0] <= 3) {
        peer->Send(std::move(*m));  // a terminal that echoes: same type, sid and payload
      }
      continue;
    }
    auto c = controlOf(*m);
    if (!c) continue;
    if (auto* append = std::get_if<wire::TrustAppendMessage>(&*c)) {
      // Works on a local copy and publishes once, so lastSeq never moves backwards, even when a
      // batch is unordered or repeats old entries.
      std::int64_t last = lastSeq.load();
      for (const auto& e : append->Entries) last = std::max(last, seqOf(e));
      // The time first: a reader that sees the seq sees its time.
      lastSeqAtNS = SteadyNS(steady::now());
      lastSeq = last;
    } else if (auto* open = std::get_if<wire::SessionOpenMessage>(&*c)) {
      ++opened;
      if (onSessionOpen) onSessionOpen(*this, std::string(AsText(open->SID)));
    } else if (auto* closed = std::get_if<wire::SessionClosedMessage>(&*c)) {
      if (onSessionClosed) onSessionClosed(*this, std::string(AsText(closed->SID)));
    }
  }
}

// ----- BrowserClient ------------------------------------------------------------------------

BrowserClient::BrowserClient(LoopExecutor ex, std::uint32_t t)
    : tag(t), peer(std::make_shared<Peer>(ex)) {}

asio::awaitable<bool> BrowserClient::Open(std::uint16_t port, const std::string& path) {
  static const std::string kProtocol = "brimoth-session-v1", kNone;
  // An empty subprotocol makes Peer leave the header out, so paths outside /v1/session connect
  // without one.
  co_return co_await peer->Open(port, path, path.starts_with("/v1/session") ? kProtocol : kNone);
}

// The first reason wins; later ones are mostly consequences of it. The flag follows the text, so a
// reader that sees broken can read why.
void BrowserClient::breakWith(std::string reason) {
  if (broken) return;
  why = std::move(reason);
  broken = true;
}

// Judges one result of Read and counts it only if every test passes. The first fault marks the
// client broken and returns false, which ends the caller's loop.
bool BrowserClient::check(const std::optional<std::string>& m, std::vector<std::int64_t>* rtts) {
  if (!m) {
    breakWith("closed (" + std::to_string(peer->CloseCode()) + ") after " +
              std::to_string(received.load()) + " frames");
    return false;
  }
  if (!m->empty() && (*m)[0] == static_cast<char>(wire::FrameType::RELAY_ERR)) {
    auto e = wire::DecodeRelayErrorPayload(AsBytes(std::string_view(*m).substr(1)));
    breakWith(e ? "RELAY_ERR " + e->code + " \"" + e->msg + "\"" : "an undecodable RELAY_ERR");
    return false;
  }
  if (m->empty() || (*m)[0] != static_cast<char>(wire::FrameType::DATA)) {
    breakWith("a frame of type " + std::to_string(m->empty() ? -1 : (*m)[0]));
    return false;
  }
  auto head = ReadPayload(std::string_view(*m).substr(1));
  if (!head) {
    breakWith("a payload without its head or with another frame's filler");
    return false;
  }
  if (head->tag != tag) {
    breakWith("a frame of session " + std::to_string(head->tag));
    return false;
  }
  // Frames must return in order, with none lost or repeated, so the count so far is the next
  // number due. After five good frames only seq 5 passes: 4 is a repeat, 6 means a gap.
  if (head->seq != received.load()) {
    breakWith("seq " + std::to_string(head->seq) + " where " + std::to_string(received.load()) +
              " was due");
    return false;
  }
  ++received;
  // Sends add to the same counter, so it covers both directions. The type byte is left out.
  bytes += m->size() - 1;
  if (rtts) rtts->push_back(SteadyNS(steady::now()) - head->sentNS);
  return true;
}

// Keeps a fixed number of frames in flight: with window 4, four go out at once and each good
// return releases one more. After the deadline nothing new is sent and the loop drains what is
// outstanding.
asio::awaitable<void> BrowserClient::Echo(std::size_t size, int window, steady::time_point until,
                                          std::vector<std::int64_t>* rtts) {
  auto self = shared_from_this();
  auto send = [&] {
    std::string frame(1, static_cast<char>(wire::FrameType::DATA));
    frame += MakePayload(tag, sent.load(), size);
    bytes += size;
    ++sent;
    peer->Send(std::move(frame));
  };
  for (int i = 0; i < window; ++i) send();
  while (!broken && received < sent) {
    if (!check(co_await peer->Read(), rtts)) break;
    if (steady::now() < until) send();
  }
}

// Sends on a timetable, however slowly replies come, so sending needs its own coroutine while this
// one reads. The flag is shared by pointer because either coroutine may finish first; the caller's
// result pointers stay with the reader.
asio::awaitable<void> BrowserClient::Paced(std::size_t size, std::chrono::nanoseconds interval,
                                           steady::time_point until,
                                           std::vector<std::int64_t>* rtts, std::int64_t* maxGapNS,
                                           std::chrono::nanoseconds phase) {
  auto self = shared_from_this();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      peer->Executor(),
      [self, size, interval, until, done, phase]() -> asio::awaitable<void> {
        asio::steady_timer t(self->peer->Executor());
        auto at = steady::now() + phase;
        if (phase > std::chrono::nanoseconds::zero()) {
          t.expires_at(at);
          error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // `done` is set with the last frame, before the reader on this loop can run again.
        while (!self->broken) {
          std::string frame(1, static_cast<char>(wire::FrameType::DATA));
          frame += MakePayload(self->tag, self->sent.load(), size);
          self->bytes += size;
          ++self->sent;
          self->peer->Send(std::move(frame));
          // Steps from the planned time, not from now, so lateness doesn't add up: at 10 ms
          // intervals a frame due at 10 but sent at 13 is followed by one due at 20. A time
          // already past fires at once, so a late sender catches up.
          at += interval;
          if (at >= until) break;
          t.expires_at(at);
          error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        *done = true;
      },
      asio::detached);
  // Starts the first gap here, so the wait for the first frame, phase included, counts.
  std::int64_t last = SteadyNS(steady::now());
  // Between paced frames received often equals sent, so equal counts end the loop only once the
  // sender is done.
  while (!broken && (!*done || received < sent)) {
    auto m = co_await peer->Read();
    if (!check(m, rtts)) break;
    const std::int64_t now = SteadyNS(steady::now());
    if (maxGapNS) *maxGapNS = std::max(*maxGapNS, now - last);
    last = now;
  }
}

// Frees a reader waiting for frames that won't come. The reason is recorded before the drop,
// otherwise the failed read would report a plain close first. With 100 sent and 97 received it
// names 3.
void BrowserClient::Abandon() {
  asio::dispatch(peer->Executor(), [self = shared_from_this()] {
    if (self->received < self->sent) {
      self->breakWith("frames never came back: " +
                      std::to_string(self->sent.load() - self->received.load()));
    }
    self->peer->Drop();
  });
}

// Sends nothing and returns once the client is broken, which includes the connection closing.
// Frames that do arrive are still checked and counted.
asio::awaitable<void> BrowserClient::Hold() {
  auto self = shared_from_this();
  while (!broken) {
    if (!check(co_await peer->Read(), nullptr)) break;
  }
}

}  // namespace brimoth::relaybench
