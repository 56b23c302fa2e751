// The node control connection: the signed challenge, registration, the serving loop, the
// pinger, and the trust push.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/config/config.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/net/websocket.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/wire/control.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kClockWindowMS = 120000;
constexpr std::size_t kBatchBytes = 50000;
// The socket's own write limit in an append's push, past the push limit, which aborts first.
constexpr std::chrono::seconds kPushAbortMargin{1};

// Waits on `t` until `deadline` or until someone cancels it; the caller re-checks its state.
// g++ 12 may destroy a by-value argument of a call inside a co_await expression twice, so
// coroutines here take references (their callers keep the objects alive across the await) or
// build the awaited operation in a statement of its own.
asio::awaitable<void> waitOn(asio::steady_timer& t, steady::time_point deadline) {
  t.expires_at(deadline);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void wakeAll(std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
  for (auto& t : waiters) t->cancel();
}

asio::awaitable<void> sleepFor(nodeConn& c, nanoseconds d) {
  auto t = std::make_shared<asio::steady_timer>(c.ws->Executor());
  c.sleepers.push_back(t);
  co_await waitOn(*t, steady::now() + d);
  std::erase(c.sleepers, t);
}

std::string statusJSON(const wire::StatusMessage& m) {
  boost::json::object o;
  o["version"] = m.Version;
  o["clock_skew_ms"] = m.ClockSkewMS;
  o["restricted"] = m.Restricted;
  o["forked"] = m.Forked;
  return boost::json::serialize(o);
}

}  // namespace

// ----- nodeConn -----------------------------------------------------------------------------

namespace {
// A failed enqueue other than backpressure means the socket is gone.
asio::awaitable<Status> closedUnlessFull(asio::awaitable<Status> op) {
  Status st = co_await std::move(op);
  if (!st && !st.error().Is(ErrWriteBufferFull)) co_return Fail(ErrNodeConnectionClosed);
  co_return st;
}
}  // namespace

void nodeConn::countUp(std::int64_t n) {
  auto s = relay.lock();
  if (!s) return;
  if (!up) up.emplace(&s->usage, workspaceID);
  up->Up(n, s->clock.Now());
}

WebSocketConn::WrittenFn nodeConn::countedUp(std::int64_t traffic) {
  if (traffic <= 0) return {};
  // Traffic is what reached the node's socket.
  return [self = shared_from_this(), traffic](Status st) {
    if (st) self->countUp(traffic);
  };
}

// Not coroutines: they take their frames by value (see relay.cpp on g++ 12).
asio::awaitable<Status> nodeConn::sendRaw(OutFrame frame, std::int64_t traffic) {
  if (isClosed()) return failed(ErrNodeConnectionClosed);
  return closedUnlessFull(ws->Enqueue(std::move(frame), kEnqueueWait, countedUp(traffic)));
}

bool nodeConn::trySendRaw(OutFrame& frame, std::int64_t traffic) {
  if (isClosed()) return false;
  WebSocketConn::WrittenFn counted = countedUp(traffic);
  return ws->TryEnqueue(frame, counted);
}

asio::awaitable<Status> nodeConn::sendControl(const wire::ControlMessage& m) {
  auto frame = wire::EncodeControlFrame(m);
  if (!frame) return failed(Error::Wrap("encode control frame", frame.error()));
  return sendRaw(std::string(AsText(*frame)));
}

bool nodeConn::registerSession(const std::shared_ptr<sessionPair>& pair) {
  MutexLock lk(mu);
  if (closed) return false;
  sessions[pair->sid] = pair;
  return true;
}

void nodeConn::unregisterSession(const sessionPair* pair) {
  MutexLock lk(mu);
  auto it = sessions.find(pair->sid);
  if (it != sessions.end() && it->second.get() == pair) sessions.erase(it);
}

std::shared_ptr<sessionPair> nodeConn::getSession(std::string_view sid) {
  MutexLock lk(mu);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

bool nodeConn::isClosed() { return shut.load(std::memory_order_acquire); }

void nodeConn::wake() {
  // Waiters live on the connection's strand.
  asio::post(ws->Executor(), [self = shared_from_this()] {
    wakeAll(self->gateWaiters);
    wakeAll(self->readyWaiters);
    wakeAll(self->sleepers);
  });
}

asio::awaitable<void> nodeConn::close(int code, const char* reason) {
  std::map<std::string, std::shared_ptr<sessionPair>, std::less<>> taken;
  {
    MutexLock lk(mu);
    if (closing) co_return;
    closing = true;
    closed = true;
    shut.store(true, std::memory_order_release);
    taken.swap(sessions);
  }
  wake();
  // Each session tells its browser on a task of its own: no browser holds up the others.
  for (auto& [sid, pair] : taken) pair->closeWithRelayError("node_offline", "node disconnected");
  auto closingOp = ws->Close(code, reason, kCloseLimit, {});
  (void)co_await std::move(closingOp);  // bounded; the node is gone either way
  if (auto s = relay.lock()) s->unregisterNode(nodeID, this);
}

asio::awaitable<void> nodeConn::readUpTo(steady::time_point until) {
  if (isClosed() || !ws->CanPing()) co_return;
  const auto left = std::chrono::duration_cast<nanoseconds>(until - steady::now());
  if (left <= nanoseconds::zero()) co_return;
  auto pinging = ws->Ping(left);
  // A pong, the limit or the socket's end: each ends the wait, and nothing more can be read.
  (void)co_await std::move(pinging);
}

void nodeConn::abort() {
  std::map<std::string, std::shared_ptr<sessionPair>, std::less<>> taken;
  {
    MutexLock lk(mu);
    closed = true;
    shut.store(true, std::memory_order_release);
    // Taken before the socket closes: closing it fails a pending ping at once, and the pinger
    // then runs the ordinary close, which must find no session to tell "node disconnected".
    taken.swap(sessions);
  }
  wake();
  ws->CloseNow();
  for (auto& [sid, p] : taken) p->abort();
}

// ----- trust push ---------------------------------------------------------------------------

asio::awaitable<Status> sendTrust(std::shared_ptr<Relay::State> s, std::shared_ptr<nodeConn> c,
                                  std::optional<std::uint64_t> start, steady::time_point deadline) {
  // Gate: one push at a time per connection. Everything here runs on the connection's strand.
  for (;;) {
    if (c->isClosed()) co_return Fail(ErrNodeConnectionClosed);
    if (!c->gateHeld) break;
    if (steady::now() >= deadline) co_return Fail(ErrDeadlineExceeded);
    auto t = std::make_shared<asio::steady_timer>(c->ws->Executor());
    c->gateWaiters.push_back(t);
    co_await waitOn(*t, deadline);
    std::erase(c->gateWaiters, t);
  }
  c->gateHeld = true;
  struct Release {
    nodeConn* c;
    ~Release() {
      c->gateHeld = false;
      if (!c->gateWaiters.empty()) c->gateWaiters.front()->cancel();
    }
  } release{c.get()};

  while (!c->ready) {
    if (c->isClosed()) co_return Fail(ErrNodeConnectionClosed);
    if (steady::now() >= deadline) co_return Fail(ErrDeadlineExceeded);
    auto t = std::make_shared<asio::steady_timer>(c->ws->Executor());
    c->readyWaiters.push_back(t);
    co_await waitOn(*t, deadline);
    std::erase(c->readyWaiters, t);
  }
  if (c->isClosed()) co_return Fail(ErrNodeConnectionClosed);

  const std::uint64_t from = start.value_or(c->trustNext);
  auto [ctx, cancel] = WithDeadline(s->root, deadline);
  std::function<Result<std::vector<std::string>>()> read = [s, ctx = ctx, ws = c->workspaceID,
                                                            from] {
    return s->repo->GetTrustEntriesFrom(ctx, ws, static_cast<std::int64_t>(from));
  };
  auto reading = s->Blocking<std::vector<std::string>>(std::move(read));
  auto entries = co_await std::move(reading);
  cancel();
  if (!entries) co_return Fail(Error::Wrap("read committed trust", entries.error()));

  std::uint64_t next = c->trustNext;
  std::vector<std::string> batch;
  std::size_t size = 0;
  std::uint64_t firstSeq = 0;
  auto send = [&]() -> asio::awaitable<Status> {
    auto frame = wire::EncodeControlFrame(wire::TrustAppendMessage{std::move(batch)});
    std::size_t count = batch.size();
    batch.clear();
    size = 0;
    if (!frame) {
      if (count <= 1) {
        s->logger.Error("relay: trust entry exceeds frame size",
                        {{"workspace_id", c->workspaceID}, {"seq", firstSeq}});
      }
      co_return Fail(Error::Wrap("encode trust append", frame.error()));
    }
    auto left = std::chrono::duration_cast<nanoseconds>(deadline - steady::now());
    if (left <= nanoseconds::zero()) co_return Fail(ErrDeadlineExceeded);
    auto writing = c->ws->Write(std::string(AsText(*frame)), left);
    co_return co_await std::move(writing);
  };
  // Storage gives the entries in ascending seq, so the ones from `from` on are a suffix: found
  // from the back, a push decodes what it sends and one entry more, not the whole chain.
  std::vector<std::pair<std::string*, std::uint64_t>> due;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    auto seq = entrySeq(*it);
    if (!seq) continue;
    if (*seq < from) break;
    due.emplace_back(&*it, *seq);
  }
  std::reverse(due.begin(), due.end());
  for (auto [text, seq] : due) {
    if (size + text->size() > kBatchBytes && !batch.empty()) {
      Status sent = co_await send();
      if (!sent) co_return sent;
    }
    if (batch.empty()) firstSeq = seq;
    size += text->size();
    batch.push_back(std::move(*text));
    next = std::max(next, seq + 1);
  }
  if (!batch.empty() || start) {
    Status sent = co_await send();
    if (!sent) co_return sent;
  }
  c->trustNext = next;
  co_return Ok();
}

Status Relay::UpdateHead(const Context&, std::string_view workspace_id, std::string_view,
                         std::int64_t) {
  auto s = state_;
  if (s->closing()) return Ok();
  auto conns = s->nodesOf(workspace_id);
  if (conns.empty()) return Ok();
  // The appending request's own cancellation does not stop the push; the push limit bounds it.
  const auto deadline = steady::now() + s->timers.pushLimit;
  struct Joined {
    Mutex mu;
    CondVar cv;
    std::size_t left BRIMOTH_GUARDED_BY(mu) = 0;
    std::vector<Error> errs BRIMOTH_GUARDED_BY(mu);
  };
  auto joined = std::make_shared<Joined>();
  {
    MutexLock lk(joined->mu);
    joined->left = conns.size();
  }
  auto finish = [joined](std::optional<Error> err) {
    MutexLock lk(joined->mu);
    if (err) joined->errs.push_back(*err);
    if (--joined->left == 0) joined->cv.NotifyAll();
  };
  for (auto& c : conns) {
    Status spawned =
        s->Spawn(c->ws->Executor(), [s, c, deadline, finish]() -> asio::awaitable<void> {
          // The push's limit aborts the connection itself: left to the socket's own write
          // limit, the connection would end the ordinary way first, and its browsers be told
          // "node disconnected" instead of losing their sockets at once.
          struct Limit {
            bool done = false, expired = false;
          };
          auto lim = std::make_shared<Limit>();
          asio::steady_timer limit(c->ws->Executor(), deadline);
          limit.async_wait([c, lim](boost::system::error_code ec) {
            if (ec || lim->done) return;
            lim->expired = true;
            c->abort();
          });
          auto pushing = sendTrust(s, c, std::nullopt, deadline + kPushAbortMargin);
          Status st = co_await std::move(pushing);
          lim->done = true;
          limit.cancel();
          if (!st && lim->expired) st = Fail(Error::Wrap("trust push", ErrDeadlineExceeded));
          if (!st) c->abort();
          finish(st ? std::nullopt : std::optional<Error>(st.error()));
        });
    if (!spawned) finish(spawned.error());
  }
  MutexLock lk(joined->mu);
  // The pushes end by their own deadline; the margin covers the hops to the strands.
  const auto until = deadline + std::chrono::seconds(2);
  while (joined->left != 0 && steady::now() < until) joined->cv.WaitUntil(joined->mu, until);
  if (joined->errs.empty()) return Ok();
  std::string text;
  for (const auto& e : joined->errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Fail(Error::WithCauses(std::move(text), joined->errs));
}

// ----- the handshake and the serving loop ---------------------------------------------------

namespace {

std::vector<std::string> advertisedAddrs(const Config& cfg) {
  if (!cfg.CentralAddrs.empty()) return cfg.CentralAddrs;
  return config::CentralAddrsFromConsole(cfg.ExpectedOrigin);
}

// Every refusal writes its one auth_fail within 3 s; what the write gives is of no further use.
asio::awaitable<void> sendAuthFail(WebSocketConn& ws, const char* code) {
  auto frame = wire::EncodeControlFrame(wire::AuthFailMessage{code});
  if (!frame) co_return;
  auto writing = ws.Write(std::string(AsText(*frame)), std::chrono::seconds(3));
  (void)co_await std::move(writing);
}

// What the checks of an `auth` that need storage found: an auth_fail code to answer with, an
// end without an answer, or the node admitted with what its connection keeps of the chain.
struct Admission {
  const char* refusal = nullptr;  // an auth_fail code
  bool end = false;
  std::string workspaceID;
  std::string head;  // the replayed chain's head, base64url
  std::int64_t seq = -1;

  static Admission Refuse(const char* code) {
    Admission a;
    a.refusal = code;
    return a;
  }
  static Admission End() {
    Admission a;
    a.end = true;
    return a;
  }
};

// The node's stored row, the replay of its workspace's chain and the signature, in this order,
// as one call on the storage executor: the replayed state is built and dropped on that thread
// (handed to a socket's thread, its many small blocks were freed there, into that thread's
// cache, and the executor's heap grew by a chain's worth with every authentication), and the
// handshake pays one hand-off to the executor and back instead of three.
Admission admitNode(Relay::State& s, const wire::NodeAuthMessage& auth, Time now) {
  auto node = s.repo->GetNode(s.root, auth.NodeID);
  if (!node)
    return node.error().Is(ErrNodeNotFound) ? Admission::Refuse("unknown_node") : Admission::End();
  if (node->RemovedAt) return Admission::Refuse("removed");
  if (node->KeyExpiresAt && !(now < *node->KeyExpiresAt)) return Admission::Refuse("key_expired");
  auto replayed = s.repo->ChainState(s.root, node->WorkspaceID, s.clock);
  if (!replayed) return Admission::End();
  const trust::State& chain = **replayed;
  auto inChain = chain.Nodes.find(auth.NodeID);
  if (inChain == chain.Nodes.end()) return Admission::Refuse("unknown_node");
  if (!inChain->second.Active) return Admission::Refuse("removed");
  if (inChain->second.KeyExpiresAt &&
      !(std::chrono::floor<std::chrono::seconds>(now) < *inChain->second.KeyExpiresAt)) {
    return Admission::Refuse("key_expired");
  }
  boost::json::object signedPart;
  signedPart["node_id"] = auth.NodeID;
  signedPart["nonce"] = enc::Base64URL(auth.Nonce);
  signedPart["ts"] = FormatRFC3339(FromUnixMillis(static_cast<std::int64_t>(auth.TS)));
  if (!sig::Verify("node-auth", boost::json::serialize(signedPart), inChain->second.Record.Ed25519,
                   enc::Base64URL(auth.Sig))) {
    return Admission::Refuse("unknown_node");
  }
  Admission admitted;
  admitted.workspaceID = std::move(node->WorkspaceID);
  admitted.head = chain.Head;
  admitted.seq = chain.Seq;
  return admitted;
}

// The ordinary end of a connection that has not registered: the node sees 1000 "disconnect".
asio::awaitable<void> endUnregistered(std::shared_ptr<WebSocketConn> ws) {
  auto closing = ws->Close(net::kCloseNormal, "disconnect", kCloseLimit, {});
  (void)co_await std::move(closing);  // bounded; ends it
}

// What the handshake proved: the node's `auth`, and what storage admitted it with.
struct Authenticated {
  wire::NodeAuthMessage auth;
  Admission admission;
};

// The challenge, the node's `auth` within the limit, and the checks of it: its nonce and its
// clock, then its stored row, chain and signature. Nullopt when the node is turned away (after
// the auth_fail a refusal has a code for); the caller ends the connection.
asio::awaitable<std::optional<Authenticated>> authenticate(std::shared_ptr<Relay::State> s,
                                                           std::shared_ptr<WebSocketConn> ws,
                                                           Time now) {
  const std::int64_t nowMS = UnixMillis(now);
  Bytes nonce = crypto::RandomBytes(32);
  auto challenge = wire::EncodeControlFrame(
      wire::ChallengeMessage{nonce, static_cast<std::uint64_t>(nowMS), {wire::kProtocolVersion}});
  if (!challenge) co_return std::nullopt;
  auto writing = ws->Write(std::string(AsText(*challenge)), s->timers.challengeWrite);
  if (!co_await std::move(writing)) co_return std::nullopt;

  // One message within the limit; past it the socket is closed, which ends the read.
  auto silence = std::make_shared<asio::steady_timer>(ws->Executor());
  silence->expires_after(s->timers.authRead);
  silence->async_wait([ws](boost::system::error_code ec) {
    if (ec) return;
    // The ordinary end: the node sees 1000 "disconnect", and the read fails with it.
    asio::co_spawn(
        ws->Executor(),
        [ws]() -> asio::awaitable<void> {
          auto closing = ws->Close(net::kCloseNormal, "disconnect", kCloseLimit, {});
          (void)co_await std::move(closing);  // bounded; ends the read either way
        },
        asio::detached);
  });
  auto msg = co_await ws->Read();
  silence->cancel();
  if (!msg || !msg->binary) co_return std::nullopt;
  auto decoded = wire::DecodeControlFrame(AsBytes(msg->data));
  if (!decoded || !std::holds_alternative<wire::NodeAuthMessage>(*decoded)) {
    co_return std::nullopt;
  }
  auto auth = std::get<wire::NodeAuthMessage>(std::move(*decoded));
  if (auth.Nonce != nonce) co_return std::nullopt;

  const auto maxTS = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auth.TS > maxTS || std::abs(nowMS - static_cast<std::int64_t>(auth.TS)) > kClockWindowMS) {
    co_await sendAuthFail(*ws, "clock");
    co_return std::nullopt;
  }

  std::function<Result<Admission>()> admit = [s, auth, now]() -> Result<Admission> {
    return admitNode(*s, auth, now);
  };
  auto admitting = s->Blocking<Admission>(std::move(admit));
  auto admitted = co_await std::move(admitting);
  if (!admitted || admitted->end) co_return std::nullopt;  // the executor refused: busy or closed
  if (admitted->refusal) {
    co_await sendAuthFail(*ws, admitted->refusal);
    co_return std::nullopt;
  }
  co_return Authenticated{std::move(auth), std::move(*admitted)};
}

// The auth_ok an authenticated node is answered with, or nullopt when it is turned away
// silently: its workspace is suspended (no code it could take as final), or it reconnects too
// often (counted only now, so bogus attempts spend nobody's budget).
std::optional<Bytes> authOK(Relay::State& s, const Authenticated& a, Time now) {
  if (s.suspended(a.admission.workspaceID)) return std::nullopt;
  if (!s.nodeReconLimiter.allow(a.auth.NodeID, now)) return std::nullopt;
  auto head = enc::DecodeBase64URL(a.admission.head);
  if (!head) return std::nullopt;
  auto ok = wire::EncodeControlFrame(wire::AuthOKMessage{
      static_cast<std::uint64_t>(UnixMillis(s.clock.Now())), s.cfg.LatestVersion, s.cfg.MinVersion,
      s.cfg.WarnVersion, *head, advertisedAddrs(s.cfg)});
  if (!ok) return std::nullopt;
  return std::move(*ok);
}

// The node's connection, registered in place of any it had (which closes); null once the relay
// has begun to close.
std::shared_ptr<nodeConn> registerConn(const std::shared_ptr<Relay::State>& s,
                                       const std::shared_ptr<WebSocketConn>& ws,
                                       const Authenticated& a) {
  auto conn = std::make_shared<nodeConn>(a.auth.NodeID, a.admission.workspaceID, ws, s);
  conn->trustNext = static_cast<std::uint64_t>(a.admission.seq + 1);
  auto replaced = s->registerNode(conn);
  if (!replaced) return nullptr;
  if (*replaced) {
    auto old = *replaced;
    (void)s->Spawn(old->ws->Executor(),
                   [old] { return old->close(net::kCloseNormal, "node closing"); });
  }
  return conn;
}

// Once the node has its auth_ok: the connection counts as authenticated and serves sessions,
// and the node's last-seen time is written. Nothing here waits for that write, whose failure
// is of no consequence to the connection: it is handed to the executor, with no hand-off back;
// one the executor has no room for is skipped, as a failed one would be.
void markReady(const std::shared_ptr<Relay::State>& s, const std::shared_ptr<nodeConn>& conn) {
  conn->ws->Authenticated();
  conn->ready = true;
  wakeAll(conn->readyWaiters);
  (void)s->executor.Submit(
      [s, id = conn->nodeID] { (void)s->repo->UpdateNodeLastSeen(s->root, id, s->clock.Now()); });
}

// Pings the node every period while its connection lasts, and closes the connection when a
// pong does not come in time.
void startPinger(const std::shared_ptr<Relay::State>& s, const std::shared_ptr<nodeConn>& conn) {
  (void)s->Spawn(conn->ws->Executor(), [s, conn]() -> asio::awaitable<void> {
    while (!conn->isClosed()) {
      co_await sleepFor(*conn, s->timers.pingPeriod);
      if (conn->isClosed()) break;
      if (!co_await conn->ws->Ping(s->timers.pongWait)) {
        co_await conn->close(net::kCloseNormal, "node closing");
        break;
      }
    }
  });
}

// A control message from the node: a trust fetch, a status report, or a session it ended.
// Undecodable and unknown ones are ignored.
asio::awaitable<void> onNodeControl(std::shared_ptr<Relay::State> s, std::shared_ptr<nodeConn> conn,
                                    std::string data) {
  auto cm = wire::DecodeControlFrame(AsBytes(data));
  if (!cm) co_return;
  if (auto* fetch = std::get_if<wire::TrustFetchMessage>(&*cm)) {
    auto fetching = sendTrust(s, conn, fetch->FromSeq, steady::now() + s->timers.pushLimit);
    Status st = co_await std::move(fetching);
    if (!st) {
      s->logger.Warn("relay: trust_fetch delivery failed",
                     {{"node_id", conn->nodeID}, {"error_kind", std::string(st.error().Kind())}});
    }
  } else if (auto* status = std::get_if<wire::StatusMessage>(&*cm)) {
    std::function<Result<bool>()> store = [s, id = conn->nodeID, json = statusJSON(*status),
                                           version = status->Version]() -> Result<bool> {
      // Status writes are best effort; the next report writes again.
      (void)s->repo->UpdateNodeStatus(s->root, id, json, version, s->clock.Now());
      return true;
    };
    auto storing = s->Blocking<bool>(std::move(store));
    (void)co_await std::move(storing);  // always true
  } else if (auto* ended = std::get_if<wire::SessionClosedMessage>(&*cm)) {
    // Sessions of this connection only; the node's code is not used.
    if (ended->SID.size() == wire::kSessionIDSize) {
      if (auto pair = conn->getSession(AsText(ended->SID))) pair->close(false);
    }
  }
}

// Reads the node's messages until its connection ends: control messages, and session frames,
// passed on to the session's browser (a frame of a session the connection does not hold is
// answered session_closed). A session frame costs no hop off the loop while its browser has room.
asio::awaitable<void> readNode(std::shared_ptr<Relay::State> s, std::shared_ptr<nodeConn> conn) {
  for (;;) {
    auto m = co_await conn->ws->Read();
    if (!m) break;
    if (!m->binary || m->data.empty()) continue;
    const auto type = static_cast<std::uint8_t>(m->data[0]);
    if (type == static_cast<std::uint8_t>(wire::FrameType::CONTROL)) {
      auto handling = onNodeControl(s, conn, std::move(m->data));
      co_await std::move(handling);
      continue;
    }
    if (type < 1 || type > 4) continue;
    auto frame = wire::DecodeNodeFrameView(AsBytes(m->data));
    if (!frame) continue;
    const std::string_view sid(reinterpret_cast<const char*>(frame->SessionID.data()),
                               frame->SessionID.size());
    auto pair = conn->getSession(sid);
    if (!pair) {
      // At a stop the node hears "node closing" next; a session the stop ended needs no answer.
      if (s->closing()) continue;
      // Best effort: a full queue drops the notice, the frame is refused either way.
      wire::ControlMessage notFound = wire::SessionClosedMessage{
          Bytes(frame->SessionID.begin(), frame->SessionID.end()), "not_found"};
      auto telling = conn->sendControl(notFound);
      (void)co_await std::move(telling);
      continue;
    }
    // The browser frame is the node's message without its sid: the type byte, then the
    // payload where it lies in the message read.
    const std::int64_t size = static_cast<std::int64_t>(m->data.size());
    const bool isClose = frame->Type == wire::FrameType::CLOSE;
    OutFrame out(std::string(1, static_cast<char>(type)), std::move(m->data),
                 1 + wire::kSessionIDSize);
    if (!isClose && pair->trySendToBrowser(out, size)) continue;
    auto passing = isClose ? pair->sendCloseFromNode(std::move(out), size)
                           : pair->sendToBrowser(std::move(out), size);
    if (Status st = co_await std::move(passing); !st) {
      // The browser took nothing for the whole wait: what the node sent is lost, which the
      // browser is told rather than shown a normal end.
      if (st.error().Is(ErrWriteBufferFull)) {
        pair->closeWithRelayError("rate_limited", "buffer full / backpressure timeout");
      } else {
        pair->close(true);
      }
    }
  }
}

}  // namespace

// The handshake (authentication, then registration and auth_ok), the pinger, the initial trust
// delivery, then the node's messages until its connection ends.
asio::awaitable<void> serveNode(std::shared_ptr<Relay::State> s,
                                std::shared_ptr<WebSocketConn> ws) {
  const Time now = s->clock.Now();
  auto authenticating = authenticate(s, ws, now);
  auto authenticated = co_await std::move(authenticating);
  if (!authenticated) co_return co_await endUnregistered(ws);
  auto ok = authOK(*s, *authenticated, now);
  if (!ok) co_return co_await endUnregistered(ws);
  auto conn = registerConn(s, ws, *authenticated);
  if (!conn) co_return co_await endUnregistered(ws);  // Close has begun
  // Suspended since the check above: the workspace's closing may have listed the nodes before
  // this one registered, so it leaves by itself.
  if (s->suspended(conn->workspaceID)) {
    co_return co_await conn->close(net::kCloseNormal, "disconnect");
  }
  auto closeConn = [conn]() -> asio::awaitable<void> {
    co_await conn->close(net::kCloseNormal, "node closing");
  };
  auto writingOK = ws->Write(std::string(AsText(*ok)), s->timers.authOKWrite);
  if (!co_await std::move(writingOK)) co_return co_await closeConn();
  markReady(s, conn);
  if (ws->CanPing()) startPinger(s, conn);

  auto initial = sendTrust(s, conn, std::nullopt, steady::now() + s->timers.pushLimit);
  if (Status st = co_await std::move(initial); !st) {
    s->logger.Warn("relay: initial trust delivery failed",
                   {{"node_id", conn->nodeID}, {"error_kind", std::string(st.error().Kind())}});
    co_return co_await closeConn();
  }
  auto reading = readNode(s, conn);
  co_await std::move(reading);
  co_await closeConn();
}

}  // namespace brimoth::relay
