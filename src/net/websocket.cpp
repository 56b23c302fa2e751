#include "src/net/websocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include "src/base/thread_annotations.hpp"
#include "src/net/text.hpp"
#include "src/net/upgraded_conn.hpp"

namespace brimoth::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using detail::EqualsFold;
using detail::HasToken;

namespace {

// The host[:port] of an Origin value such as "https://example.test:8443" (any user part
// dropped), "" when it names none ("null").
std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

void Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

// Once the server that handed the connection over is destroyed, no thread runs its I/O:
// anything posted then would never complete, so blocking calls would wait forever and the
// posted work would keep the connection (and the I/O contexts) alive for good.
inline const Error ErrServerStopped =
    Error::Wrap("websocket: the server has stopped", ErrWebSocketClosed);

bool Stopped(const detail::IoCore& core) {
  return std::all_of(core.contexts.begin(), core.contexts.end(),
                     [](const auto& io) { return io->stopped(); });
}

template <class T>
T WaitFor(const detail::IoCore& core, std::future<T>& f) {
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (Stopped(core)) return T(Fail(ErrServerStopped));
  }
  return f.get();
}

Error FromCode(const error_code& ec) {
  if (ec == websocket::error::closed) return ErrWebSocketClosed;
  return Error::New("websocket: " + ec.message());
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(detail::UpgradedConn& up)
      : core(up.core), ws(std::move(up.socket)) {}

  ~Impl() {
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  struct Out {
    enum Kind { kMessage, kPing, kClose } kind;
    std::string data;
    bool binary = false;
    int code = 0;
    std::function<void(Status)> done;
  };

  void Enqueue(Out op) {
    if (Stopped(*core)) {
      if (op.done) op.done(Fail(ErrServerStopped));
      return;
    }
    asio::post(ws.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
      self->queue.push_back(std::move(op));
      if (!self->writing) self->WriteNext();
    });
  }

  void WriteNext() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    Out& op = queue.front();
    auto after = [self = shared_from_this()](error_code ec, std::size_t = 0) {
      Out done = std::move(self->queue.front());
      self->queue.pop_front();
      if (done.done) {
        try {
          done.done(ec ? Status(Fail(FromCode(ec))) : Ok());
        } catch (...) {
        }
      }
      self->WriteNext();
    };
    switch (op.kind) {
      case Out::kMessage:
        ws.binary(op.binary);
        ws.async_write(asio::buffer(op.data), after);
        break;
      case Out::kPing:
        ws.async_ping({}, [after](error_code ec) mutable { after(ec); });
        break;
      case Out::kClose: {
        websocket::close_reason cr;
        cr.code = static_cast<std::uint16_t>(op.code);
        cr.reason = op.data.substr(0, 123);
        ws.async_close(cr, [after](error_code ec) mutable { after(ec); });
        break;
      }
    }
  }

  std::shared_ptr<detail::IoCore> core;  // first: the socket must go before its context
  websocket::stream<asio::ip::tcp::socket> ws;
  beast::flat_buffer rbuf;
  bool reading = false;
  bool writing = false;
  std::deque<Out> queue;
  std::string subprotocol;
  mutable Mutex close_mu;
  int close_code BRIMOTH_GUARDED_BY(close_mu) = 0;
  std::string close_reason BRIMOTH_GUARDED_BY(close_mu);
};

Result<std::shared_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, const Request& r,
                                                     const WebSocketOptions& options) {
  if (r.method != "GET" || !HasToken(r.headers.Get("Connection"), "upgrade") ||
      !EqualsFold(r.headers.Get("Upgrade"), "websocket")) {
    Refuse(w, 400, "not a websocket upgrade");
    return Fail(Error::New("websocket: not an upgrade request"));
  }
  if (options.same_origin) {
    if (auto origin = r.headers.Find("Origin")) {
      if (!EqualsFold(OriginHost(*origin), r.host)) {
        Refuse(w, 403, "origin not allowed");
        return Fail(Error::New("websocket: origin " + std::string(*origin) + " not allowed"));
      }
    }
  }
  bool offered = false;
  if (!options.subprotocol.empty()) {
    for (auto v : r.headers.Values("Sec-WebSocket-Protocol")) {
      if (HasToken(v, options.subprotocol)) offered = true;
    }
  }
  std::unique_ptr<Upgraded> taken = w.TakeConnection();
  auto* up = dynamic_cast<detail::UpgradedConn*>(taken.get());
  if (up == nullptr) {
    Refuse(w, 500, "connection cannot be upgraded");
    return Fail(Error::New("websocket: connection cannot be taken over"));
  }
  try {
    auto impl = std::make_shared<Impl>(*up);
    auto req = std::make_shared<beast::http::request<beast::http::empty_body>>(
        std::move(up->request));
    taken.reset();
    impl->ws.set_option(
        websocket::stream_base::timeout::suggested(beast::role_type::server));
    impl->ws.read_message_max(options.read_limit);
    if (offered) {
      impl->subprotocol = options.subprotocol;
      impl->ws.set_option(websocket::stream_base::decorator(
          [proto = options.subprotocol](websocket::response_type& res) {
            res.set(beast::http::field::sec_websocket_protocol, proto);
          }));
    }
    auto done = std::make_shared<std::promise<Result<error_code>>>();
    auto fut = done->get_future();
    asio::post(impl->ws.get_executor(), [impl, req, done] {
      impl->ws.async_accept(*req, [done, req](error_code ec) { done->set_value(ec); });
    });
    error_code ec = WaitFor(*impl->core, fut).value_or(asio::error::operation_aborted);
    if (ec) return Fail(Error::New("websocket: handshake: " + ec.message()));
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("websocket: accept: ") + e.what()));
  }
}

WebSocket::~WebSocket() { Abort(); }

std::string WebSocket::Subprotocol() const { return impl_->subprotocol; }

void WebSocket::AsyncRead(std::function<void(Result<WebSocketMessage>)> done) {
  if (Stopped(*impl_->core)) {
    done(Fail(ErrServerStopped));
    return;
  }
  asio::post(impl_->ws.get_executor(), [self = impl_, done = std::move(done)]() mutable {
    if (self->reading) {
      done(Fail(Error::New("websocket: a read is already in progress")));
      return;
    }
    self->reading = true;
    self->ws.async_read(self->rbuf, [self, done = std::move(done)](error_code ec, std::size_t) {
      self->reading = false;
      if (ec) {
        if (ec == websocket::error::closed) {
          MutexLock lk(self->close_mu);
          self->close_code = self->ws.reason().code;
          self->close_reason = std::string(self->ws.reason().reason.c_str());
        }
        done(Fail(FromCode(ec)));
        return;
      }
      WebSocketMessage m{beast::buffers_to_string(self->rbuf.data()), self->ws.got_binary()};
      self->rbuf.consume(self->rbuf.size());
      done(std::move(m));
    });
  });
}

void WebSocket::AsyncWrite(std::string data, bool binary, std::function<void(Status)> done) {
  impl_->Enqueue({Impl::Out::kMessage, std::move(data), binary, 0, std::move(done)});
}

void WebSocket::AsyncPing(std::function<void(Status)> done) {
  impl_->Enqueue({Impl::Out::kPing, {}, false, 0, std::move(done)});
}

void WebSocket::AsyncClose(int code, std::string reason, std::function<void(Status)> done) {
  impl_->Enqueue({Impl::Out::kClose, std::move(reason), false, code, std::move(done)});
}

namespace {
template <class T, class Start>
T Wait(const detail::IoCore& core, Start start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  return WaitFor(core, f);
}
}  // namespace

Result<WebSocketMessage> WebSocket::Read() {
  return Wait<Result<WebSocketMessage>>(*impl_->core,
                                        [this](auto cb) { AsyncRead(std::move(cb)); });
}

Status WebSocket::Write(std::string_view data, bool binary) {
  return Wait<Status>(*impl_->core, [this, data, binary](auto cb) {
    AsyncWrite(std::string(data), binary, std::move(cb));
  });
}

Status WebSocket::Ping() {
  return Wait<Status>(*impl_->core, [this](auto cb) { AsyncPing(std::move(cb)); });
}

Status WebSocket::Close(int code, std::string_view reason) {
  return Wait<Status>(*impl_->core, [this, code, reason](auto cb) {
    AsyncClose(code, std::string(reason), std::move(cb));
  });
}

void WebSocket::Abort() {
  if (Stopped(*impl_->core)) return;  // the socket closes with the last reference
  asio::post(impl_->ws.get_executor(), [self = impl_] {
    error_code ec;
    beast::get_lowest_layer(self->ws).close(ec);
  });
}

int WebSocket::CloseCode() const {
  MutexLock lk(impl_->close_mu);
  return impl_->close_code;
}

std::string WebSocket::CloseReason() const {
  MutexLock lk(impl_->close_mu);
  return impl_->close_reason;
}

}  // namespace brimoth::net
