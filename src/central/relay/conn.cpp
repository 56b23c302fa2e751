// The socket endpoints: accept, then serve on a counted relay task.
#include "src/central/relay/internal.hpp"
#include "src/net/websocket.hpp"

namespace brimoth::relay {

namespace asio = boost::asio;

namespace {

// A socket arriving once Close has begun is not upgraded at all.
void refuseClosing(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write("relay: closed\n");
}

// Until sessions are served, an accepted session socket is closed as a refused one is.
asio::awaitable<void> notServed(std::shared_ptr<WebSocketConn> conn) {
  auto closing = conn->Close(net::kCloseNormal, "disconnect", kCloseLimit);
  (void)co_await std::move(closing);  // bounded; ends it
}

void acceptAndServe(const std::shared_ptr<Relay::State>& s, net::ResponseWriter& w, net::Request& r,
                    const Acceptor& custom, std::string_view subprotocol, bool node) {
  if (s->closing()) return refuseClosing(w);
  auto conn = custom ? custom(w, r) : AcceptWebSocket(w, r, subprotocol, kMaxFrameSize);
  if (!conn) return;  // the accept has answered
  std::shared_ptr<WebSocketConn> c = *conn;
  Status spawned = node ? s->Spawn(c->Executor(), [s, c] { return serveNode(s, c); })
                        : s->Spawn(c->Executor(), [c] { return notServed(c); });
  // Close began between the check and the accept.
  if (!spawned) c->CloseNow();
}

}  // namespace

void Relay::HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) {
  acceptAndServe(state_, w, r, state_->cfg.NodeAcceptor, kNodeSubprotocol, true);
}

void Relay::HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) {
  acceptAndServe(state_, w, r, state_->cfg.SessionAcceptor, kSessionSubprotocol, false);
}

}  // namespace brimoth::relay
