// The socket endpoints: accept, then serve on a counted relay task.
#include "src/central/relay/internal/state.hpp"
#include "src/net/query.hpp"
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

void acceptAndServe(const std::shared_ptr<Relay::State>& s, net::ResponseWriter& w, net::Request& r,
                    const Acceptor& custom, std::string_view subprotocol,
                    std::function<asio::awaitable<void>(std::shared_ptr<WebSocketConn>)> serve) {
  if (s->closing()) return refuseClosing(w);
  auto conn = custom ? custom(w, r) : AcceptWebSocket(w, r, subprotocol, kMaxFrameSize);
  if (!conn) return;  // the accept has answered
  std::shared_ptr<WebSocketConn> c = *conn;
  Status spawned = s->Spawn(c->Executor(), [c, serve = std::move(serve)] { return serve(c); });
  // Close began between the check and the accept.
  if (!spawned) c->CloseNow();
}

}  // namespace

void Relay::HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) {
  acceptAndServe(state_, w, r, state_->cfg.NodeAcceptor, kNodeSubprotocol,
                 [s = state_](std::shared_ptr<WebSocketConn> c) { return serveNode(s, c); });
}

void Relay::HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) {
  std::string ticket = net::QueryValue(r.raw_query, "ticket");
  if (ticket.empty()) {
    // Before the upgrade: a browser without a ticket gets a plain answer.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("missing ticket\n");
    return;
  }
  // The ticket lives in the serving lambda, which outlives the handler's coroutine.
  acceptAndServe(state_, w, r, state_->cfg.SessionAcceptor, kSessionSubprotocol,
                 [s = state_, ticket = std::move(ticket)](std::shared_ptr<WebSocketConn> c) {
                   return serveSession(s, c, ticket);
                 });
}

}  // namespace brimoth::relay
