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

// Until node connections and sessions are served, an accepted socket is closed as a refused
// one is.
asio::awaitable<void> notServed(std::shared_ptr<WebSocketConn> conn) {
  (void)co_await conn->Close(net::kCloseNormal, "disconnect", kCloseLimit);  // bounded; ends it
}

void acceptAndServe(const std::shared_ptr<Relay::State>& s, net::ResponseWriter& w, net::Request& r,
                    const Acceptor& custom, std::string_view subprotocol) {
  if (s->closing()) return refuseClosing(w);
  auto conn = custom ? custom(w, r) : AcceptWebSocket(w, r, subprotocol, kMaxFrameSize);
  if (!conn) return;  // the accept has answered
  std::shared_ptr<WebSocketConn> c = *conn;
  Status spawned = s->Spawn(c->Executor(), [c] { return notServed(c); });
  // Close began between the check and the accept.
  if (!spawned) c->CloseNow();
}

}  // namespace

void Relay::HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) {
  acceptAndServe(state_, w, r, state_->cfg.NodeAcceptor, kNodeSubprotocol);
}

void Relay::HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) {
  acceptAndServe(state_, w, r, state_->cfg.SessionAcceptor, kSessionSubprotocol);
}

}  // namespace brimoth::relay
