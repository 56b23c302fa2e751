// Browser terminal sessions: the opening checks, the relay of browser frames to the node, the
// pinger and the ends of a session.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/crypto.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/net/websocket.hpp"
#include "src/wire/control.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRelayErrorWrite{2};

// A failed enqueue other than backpressure means the browser socket is gone.
asio::awaitable<Status> sessionClosedUnlessFull(asio::awaitable<Status> op) {
  Status st = co_await std::move(op);
  if (!st && !st.error().Is(ErrWriteBufferFull)) co_return Fail(ErrSessionClosed);
  co_return st;
}

// Once the CLOSE is queued the session drains; the node's reader goes on at once.
asio::awaitable<Status> drainAfterQueued(std::shared_ptr<sessionPair> self,
                                         asio::awaitable<Status> op) {
  Status st = co_await std::move(op);
  if (!st) co_return st;
  self->startDrain();
  co_return Ok();
}

void sleepOn(asio::steady_timer& t, std::chrono::nanoseconds d) { t.expires_after(d); }

}  // namespace

// The RELAY_ERR {code, msg} frame; empty when it cannot be encoded (then nothing is sent).
std::string relayErrorFrame(const std::string& code, const std::string& msg) {
  auto payload = wire::EncodeRelayErrorPayload(code, msg);
  if (!payload) return {};
  auto frame = wire::EncodeBrowserFrame(wire::FrameType::RELAY_ERR, *payload);
  if (!frame) return {};
  return std::string(AsText(*frame));
}

// Writes RELAY_ERR {code, msg} past the queue within 2 s; a failed write is of no further use.
asio::awaitable<void> sendRelayErrorDirect(WebSocketConn& ws, const std::string& code,
                                           const std::string& msg) {
  std::string frame = relayErrorFrame(code, msg);
  if (frame.empty()) co_return;
  auto writing = ws.Write(std::move(frame), kRelayErrorWrite);
  (void)co_await std::move(writing);  // a browser that is gone needs no reason
}

// ----- sessionPair --------------------------------------------------------------------------

bool sessionPair::isClosed() {
  MutexLock lk(mu);
  return closed;
}

bool sessionPair::relaying() { return passing.load(std::memory_order_acquire); }

void sessionPair::countDown(std::int64_t n) {
  auto s = relay.lock();
  if (!s) return;
  if (!down) down.emplace(&s->usage, workspaceID);
  down->Down(n, s->clock.Now());
}

WebSocketConn::WrittenFn sessionPair::countedDown(std::int64_t traffic,
                                                  WebSocketConn::WrittenFn then) {
  // Traffic is what reached the browser's socket: a frame dropped at the end is not counted.
  return [self = shared_from_this(), traffic, then = std::move(then)](Status st) {
    if (st && traffic > 0) self->countDown(traffic);
    if (then) then(st);
  };
}

// Not a coroutine: it takes its frame by value (see relay.cpp on g++ 12).
asio::awaitable<Status> sessionPair::sendToBrowser(OutFrame frame, std::int64_t traffic,
                                                   WebSocketConn::WrittenFn written) {
  if (!relaying()) return failed(ErrSessionClosed);
  return sessionClosedUnlessFull(
      browser->Enqueue(std::move(frame), kEnqueueWait, countedDown(traffic, std::move(written))));
}

bool sessionPair::trySendToBrowser(OutFrame& frame, std::int64_t traffic) {
  if (!relaying()) return false;
  WebSocketConn::WrittenFn counted = countedDown(traffic, {});
  return browser->TryEnqueue(frame, counted);
}

asio::awaitable<Status> sessionPair::sendCloseFromNode(OutFrame frame, std::int64_t traffic) {
  auto self = shared_from_this();
  // Runs on the browser socket's strand, as the drain task below does.
  WebSocketConn::WrittenFn written = [self](Status) {
    self->drainWritten = true;
    if (self->drainWait) self->drainWait->cancel();
  };
  return drainAfterQueued(self, sendToBrowser(std::move(frame), traffic, std::move(written)));
}

void sessionPair::startDrain() {
  {
    MutexLock lk(mu);
    if (closed) return;
    draining = true;
    passing.store(false, std::memory_order_release);
  }
  // The node's frames of this sid end here; the browser's are no longer relayed.
  if (node) node->unregisterSession(this);
  auto s = relay.lock();
  const auto limit = s ? s->timers.closeDrain : kCloseLimit;
  Status spawned = s ? s->Spawn(browser->Executor(),
                                [self = shared_from_this(), limit]() -> asio::awaitable<void> {
                                  if (!self->drainWritten) {
                                    self->drainWait = std::make_shared<asio::steady_timer>(
                                        self->browser->Executor());
                                    sleepOn(*self->drainWait, limit);
                                    boost::system::error_code ec;
                                    co_await self->drainWait->async_wait(
                                        asio::redirect_error(asio::use_awaitable, ec));
                                  }
                                  // Everything before the CLOSE, and the CLOSE, went out (or 2 s
                                  // passed).
                                  self->close(false);
                                })
                     : Status(Fail(ErrRelayClosed));
  if (!spawned) close(false);
}

bool sessionPair::beginClose(bool* wasDraining) {
  {
    MutexLock lk(mu);
    if (closed) return false;
    closed = true;
    passing.store(false, std::memory_order_release);
    if (wasDraining) *wasDraining = draining;
  }
  if (node) node->unregisterSession(this);
  if (auto s = relay.lock()) s->unregisterSession(this);
  asio::post(browser->Executor(), [self = shared_from_this()] {
    if (self->pingSleep) self->pingSleep->cancel();
  });
  return true;
}

void sessionPair::spawnBrowserTask(std::function<asio::awaitable<void>()> task) {
  auto s = relay.lock();
  if (!s || !s->Spawn(browser->Executor(), std::move(task))) browser->CloseNow();
}

void sessionPair::notifyNode() {
  if (!node || node->isClosed()) return;
  auto s = relay.lock();
  if (!s) return;
  // Like every frame to the node: 100 ms for a slot, then nothing more is done.
  (void)s->Spawn(node->ws->Executor(), [conn = node, sid = sid]() -> asio::awaitable<void> {
    wire::ControlMessage ended =
        wire::SessionClosedMessage{Bytes(sid.begin(), sid.end()), "closed"};
    auto telling = conn->sendControl(ended);
    (void)co_await std::move(telling);
  });
}

void sessionPair::close(bool notify) {
  bool wasDraining = false;
  if (!beginClose(&wasDraining)) return;
  spawnBrowserTask([self = shared_from_this()]() -> asio::awaitable<void> {
    // What the browser's queue holds goes first.
    auto closing =
        self->browser->Close(net::kCloseNormal, "session closing", self->closeLimit(), {});
    (void)co_await std::move(closing);  // bounded; the session is over either way
  });
  // After the node's own CLOSE the node knows.
  if (notify && !wasDraining) notifyNode();
}

asio::awaitable<void> sessionPair::relayErrorThenClose(const std::string& code,
                                                       const std::string& msg) {
  // Behind what the browser's queue holds, which the node sent before the end; all of it within
  // the close's limit, so a browser that does not read holds up nothing longer.
  auto closing = browser->Close(net::kCloseNormal, "session closing", closeLimit(),
                                relayErrorFrame(code, msg));
  (void)co_await std::move(closing);  // bounded
}

void sessionPair::closeWithRelayError(std::string code, std::string msg, bool notify) {
  bool wasDraining = false;
  if (!beginClose(&wasDraining)) return;
  spawnBrowserTask([self = shared_from_this(), code = std::move(code),
                    msg = std::move(msg)]() -> asio::awaitable<void> {
    co_await self->relayErrorThenClose(code, msg);
  });
  if (notify && !wasDraining) notifyNode();
}

asio::awaitable<void> sessionPair::endWithRelayError(const std::string& code,
                                                     const std::string& msg) {
  if (!beginClose(nullptr)) co_return;
  co_await relayErrorThenClose(code, msg);
}

asio::awaitable<void> sessionPair::closeForShutdown(std::chrono::steady_clock::time_point until) {
  if (!beginClose(nullptr)) co_return;
  const auto left = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 until - std::chrono::steady_clock::now()),
                             std::chrono::nanoseconds(1));
  auto closing = browser->Close(net::kCloseNormal, "session closing", left, {});
  (void)co_await std::move(closing);  // bounded
}

std::chrono::nanoseconds sessionPair::closeLimit() const {
  auto s = relay.lock();
  return s ? s->timers.sessionClose : kCloseLimit;
}

void sessionPair::abort() {
  (void)beginClose(nullptr);  // closed either way
  browser->CloseNow();
}

// ----- the handler --------------------------------------------------------------------------

asio::awaitable<void> runSession(std::shared_ptr<Relay::State> s, std::shared_ptr<WebSocketConn> ws,
                                 std::shared_ptr<nodeConn> conn, const TicketRecord& spent,
                                 const MembershipRecord& member);

namespace {

// Every refusal of a session: one RELAY_ERR, then 1000 "disconnect".
asio::awaitable<void> refuseSession(WebSocketConn& ws, const std::string& code,
                                    const std::string& msg) {
  co_await sendRelayErrorDirect(ws, code, msg);
  auto closing = ws.Close(net::kCloseNormal, "disconnect", kCloseLimit, {});
  (void)co_await std::move(closing);  // bounded; ends it
}

}  // namespace

asio::awaitable<void> serveSession(std::shared_ptr<Relay::State> s,
                                   std::shared_ptr<WebSocketConn> ws, const std::string& ticket) {
  auto refuse = [ws](const std::string& code, const std::string& msg) {
    return refuseSession(*ws, code, msg);
  };
  const Time now = s->clock.Now();
  const crypto::Digest digest = crypto::Sha256(ticket);
  std::function<Result<TicketRecord>()> consume = [s, hash = Bytes(digest.begin(), digest.end()),
                                                   now] {
    return s->repo->ConsumeTicket(s->root, hash, now);
  };
  auto consuming = s->Blocking<TicketRecord>(std::move(consume));
  auto spent = co_await std::move(consuming);
  if (!spent) {
    co_return co_await refuse("ticket_invalid", "ticket invalid, expired, or already used");
  }
  ws->Authenticated();
  // The ticket stays spent whatever happens next.
  std::function<Result<MembershipRecord>()> check = [s, user = spent->UserID,
                                                     node = spent->NodeID] {
    return s->repo->CheckUserNodeMembership(s->root, user, node);
  };
  auto checking = s->Blocking<MembershipRecord>(std::move(check));
  auto member = co_await std::move(checking);
  if (!member) co_return co_await refuse("ticket_invalid", "forbidden");
  // The key's expiry was checked when the ticket was issued.
  if (member->RemovedAt) co_return co_await refuse("ticket_invalid", "node removed");
  // The operator's suspension takes the user's access to the workspace's nodes.
  if (s->suspended(member->WorkspaceID)) co_return co_await refuse("ticket_invalid", "forbidden");
  auto conn = s->getNode(spent->NodeID);
  if (!conn) co_return co_await refuse("node_offline", "node offline");
  // The browser's socket joins its node's strand: a frame either way is then a call on one
  // thread instead of a hop between two. Nothing else holds the socket yet; should it not move,
  // the session runs where it is.
  auto moving = ws->MoveTo(conn->ws->Executor());
  (void)co_await std::move(moving);
  // The task keeps the records its coroutine refers to.
  if (Status spawned =
          s->Spawn(ws->Executor(),
                   [s, ws, conn, spent = std::move(*spent), member = std::move(*member)] {
                     return runSession(s, ws, conn, spent, member);
                   });
      !spawned) {
    co_return co_await refuse("node_offline", "node offline");
  }
}

// The opened session, on its browser socket's strand: registered, relayed, ended.
asio::awaitable<void> runSession(std::shared_ptr<Relay::State> s, std::shared_ptr<WebSocketConn> ws,
                                 std::shared_ptr<nodeConn> conn, const TicketRecord& spent,
                                 const MembershipRecord& member) {
  auto refuse = [ws](const std::string& code, const std::string& msg) {
    return refuseSession(*ws, code, msg);
  };
  std::string sid(wire::kSessionIDSize, '\0');
  std::copy_n(spent.SID.begin(), std::min(spent.SID.size(), sid.size()), sid.begin());
  auto pair = std::make_shared<sessionPair>(sid, spent.UserID, spent.NodeID, member.WorkspaceID, ws,
                                            conn, s);
  if (Status registered = s->registerSessionIfWithinLimits(pair); !registered) {
    if (registered.error().Is(ErrRelayClosed)) {
      co_return co_await refuse("node_offline", "node offline");
    }
    co_return co_await refuse("rate_limited", registered.error().Is(ErrNodeSessionLimit)
                                                  ? "node concurrent session limit reached"
                                                  : "user concurrent session limit reached");
  }
  // A connection closed meanwhile refuses the session; session_open then fails below.
  (void)conn->registerSession(pair);

  if (ws->CanPing()) {
    (void)s->Spawn(ws->Executor(), [s, pair]() -> asio::awaitable<void> {
      while (!pair->isClosed()) {
        pair->pingSleep = std::make_shared<asio::steady_timer>(pair->browser->Executor());
        sleepOn(*pair->pingSleep, s->timers.sessionPingPeriod);
        boost::system::error_code ec;
        co_await pair->pingSleep->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (pair->isClosed()) break;
        auto pinging = pair->browser->Ping(s->timers.sessionPongWait);
        if (!co_await std::move(pinging)) {
          pair->close(true);
          break;
        }
      }
    });
  }

  // Suspended since the check above: the workspace's closing may have listed its sessions
  // before this one registered, so it leaves by itself, before the node hears of it.
  if (s->suspended(pair->workspaceID)) {
    pair->closeWithRelayError("ticket_invalid", "forbidden", false);
    co_return;
  }

  wire::ControlMessage open = wire::SessionOpenMessage{Bytes(sid.begin(), sid.end()), ""};
  auto opening = conn->sendControl(open);
  if (!co_await std::move(opening)) {
    pair->closeWithRelayError("node_offline", "node communication error");
    co_return;
  }

  for (;;) {
    auto m = co_await ws->Read();
    if (!m) break;
    if (!m->binary || m->data.empty()) continue;
    const auto type = static_cast<std::uint8_t>(m->data[0]);
    // RELAY_ERR is the relay's own; control and unknown types do not decode.
    if (type < 1 || type > 4) continue;
    const auto frameType = static_cast<wire::FrameType>(type);
    if (!wire::ValidateFramePayload(frameType, AsBytes(m->data).subspan(1))) continue;
    // After the node's CLOSE, or once the relay stops, nothing more reaches the node.
    if (!pair->takingFromBrowser()) continue;
    const auto size = static_cast<std::int64_t>(m->data.size());
    if (m->data.size() + wire::kSessionIDSize > kMaxFrameSize) {
      // No node frame holds it: the node cannot be reached with it.
      pair->closeWithRelayError("node_offline", "node disconnected");
      break;
    }
    // The node frame: the type and the sid, then the payload where it lies in the message read.
    std::string head(1, static_cast<char>(type));
    head += sid;
    OutFrame out(std::move(head), std::move(m->data), 1);
    if (frameType != wire::FrameType::CLOSE && conn->trySendRaw(out, size)) continue;
    auto sending = conn->sendRaw(std::move(out), size);
    if (Status sent = co_await std::move(sending); !sent) {
      if (sent.error().Is(ErrWriteBufferFull)) {
        pair->closeWithRelayError("rate_limited", "buffer full / backpressure timeout");
      } else {
        pair->closeWithRelayError("node_offline", "node disconnected");
      }
      break;
    }
    if (frameType == wire::FrameType::CLOSE) break;
  }
  pair->close(true);
}

}  // namespace brimoth::relay
