#include "bench/relay/load_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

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

std::int64_t SteadyNS(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

boost::json::value Control(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view user, std::string_view body) {
  asio::io_context io;
  beast::tcp_stream s(io);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!user.empty()) req.set("X-Bench-User", user);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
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

// ----- Peer ---------------------------------------------------------------------------------

Peer::Peer(asio::any_io_executor ex) : ws_(asio::make_strand(ex)) {
  ws_.auto_fragment(false);
  ws_.read_message_max(1 << 20);
  ws_.binary(true);
}

asio::awaitable<bool> Peer::Open(std::uint16_t port, std::string path, std::string subprotocol) {
  error_code ec;
  auto& sock = beast::get_lowest_layer(ws_);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  sock.socket().set_option(tcp::no_delay(true), ec);
  ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  co_await ws_.async_handshake("127.0.0.1", path, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // Handshakes are bounded by the connect; from here on a socket may idle for as long as the
  // scenario wants.
  sock.expires_never();
  co_return true;
}

asio::awaitable<std::optional<std::string>> Peer::Read() {
  buf_.clear();
  error_code ec;
  co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    closeCode_ = ws_.reason().code == websocket::close_code::none ? -1 : ws_.reason().code;
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buf_.data());
}

void Peer::Send(std::string message) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
    self->queue_.push_back(std::move(m));
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->ws_.get_executor(), self->writer(), asio::detached);
    }
  });
}

asio::awaitable<void> Peer::writer() {
  auto self = shared_from_this();
  error_code ec;
  while (!queue_.empty()) {
    co_await ws_.async_write(asio::buffer(queue_.front()),
                             asio::redirect_error(asio::use_awaitable, ec));
    queue_.pop_front();
    if (ec) {
      queue_.clear();
      break;
    }
  }
  if (!ec && closeAfter_) {
    co_await ws_.async_close(websocket::close_code::normal,
                             asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = false;
}

void Peer::Close() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    self->closeAfter_ = true;
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->ws_.get_executor(), self->writer(), asio::detached);
    }
  });
}

void Peer::Drop() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
}

// ----- NodeClient ---------------------------------------------------------------------------

NodeClient::NodeClient(asio::any_io_executor ex, int ws, int n)
    : workspace(ws),
      index(n),
      peer(std::make_shared<Peer>(ex)),
      key_(trust::testing::TestKey::FromNumber(NodeKeyNumber(ws, n))),
      id_(key_.NodeID()) {}

namespace {

std::optional<wire::ControlMessage> controlOf(const std::string& m) {
  auto c = wire::DecodeControlFrame(AsBytes(m));
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::int64_t seqOf(const std::string& entry) {
  error_code ec;
  auto v = boost::json::parse(entry, ec);
  if (ec || !v.is_object()) return -1;
  auto* seq = v.as_object().if_contains("seq");
  return seq && seq->is_int64() ? seq->as_int64() : -1;
}

}  // namespace

asio::awaitable<void> NodeClient::Run(std::uint16_t port) {
  auto self = shared_from_this();
  auto fail = [this](std::string why) {
    failure = std::move(why);
    failed = true;
  };
  if (!co_await peer->Open(port, "/v1/node", "brimoth-node-v1")) co_return fail("connect");
  auto first = co_await peer->Read();
  if (!first) co_return fail("no challenge");
  auto challenge = controlOf(*first);
  if (!challenge || !std::holds_alternative<wire::ChallengeMessage>(*challenge)) {
    co_return fail("not a challenge");
  }
  const Bytes nonce = std::get<wire::ChallengeMessage>(*challenge).Nonce;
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
    if (!m) break;
    if (m->empty()) continue;
    if (static_cast<std::uint8_t>((*m)[0]) != static_cast<std::uint8_t>(wire::FrameType::CONTROL)) {
      if (onSessionFrame) onSessionFrame(*this, std::move(*m));
      continue;
    }
    auto c = controlOf(*m);
    if (!c) continue;
    if (auto* append = std::get_if<wire::TrustAppendMessage>(&*c)) {
      std::int64_t last = lastSeq.load();
      for (const auto& e : append->Entries) last = std::max(last, seqOf(e));
      // The time first: a reader that sees the seq sees its time.
      lastSeqAtNS = SteadyNS(steady::now());
      lastSeq = last;
      continue;
    }
    if (onControl) onControl(*this, std::move(*m));
  }
}

}  // namespace brimoth::relaybench
