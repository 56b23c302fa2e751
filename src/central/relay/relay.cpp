/*
 * Keeps the registries of node connections and sessions, counts the tasks that serve them, and
 * takes all of it down in order. Registration and shutdown meet under `mu`: a connection is either
 * refused or part of the copy that shutdown makes, and the sockets are worked on after the lock is
 * released. Spawn and waitForTasks form the second pair, since shutdown refuses new tasks, cancels
 * the root context and then waits for the count to reach zero. Sockets are reached through
 * WebSocketConn, which netConn implements over net::WebSocket.
 */
#include "src/central/relay/relay.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <latch>

#include "src/central/config/config.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/net/websocket.hpp"
#include "src/trust/chain.hpp"

namespace brimoth::relay {

namespace asio = boost::asio;

Result<std::shared_ptr<const trust::State>> Repository::ChainState(const Context& ctx,
                                                                   std::string_view workspace_id,
                                                                   Clock& clock) {
  BRIMOTH_ASSIGN_OR_RETURN(auto entries, GetTrustEntries(ctx, workspace_id));
  BRIMOTH_ASSIGN_OR_RETURN(auto chain, trust::New(workspace_id, &clock));
  // Entries are applied in the order storage gave them, and the first refusal ends the replay with
  // its error, so no partly built state is returned.
  for (const auto& e : entries) BRIMOTH_RETURN_IF_ERROR(chain.Apply(e));
  return std::make_shared<const trust::State>(chain.Snapshot());
}
using std::chrono::nanoseconds;

// ----- Adapters and the socket layer --------------------------------------------------------

Result<AuthenticatedUser> AuthAdapter::Authenticate(net::Request& r, net::ResponseWriter& w) {
  // Calling an empty std::function would throw, so a missing check becomes an error value here.
  if (!check_) return Fail(ErrAuthNotConfigured);
  return check_(r, w);
}

namespace {

// Coroutines here take no text by value: g++ 12 has moved such parameters out of a coroutine
// frame bitwise, so the operations take their texts in plain functions.
asio::awaitable<Status> fullAsBackpressure(asio::awaitable<Status> op) {
  // Only the socket's queue-full error is translated, because relay code compares errors by
  // identity and looks for ErrWriteBufferFull. Other failures pass through unchanged.
  Status st = co_await std::move(op);
  if (!st && st.error().Is(net::ErrWebSocketQueueFull)) co_return Fail(ErrWriteBufferFull);
  co_return st;
}

asio::awaitable<Status> stays() { co_return Ok(); }

// A socket of the standard accept.
class netConn final : public WebSocketConn {
 public:
  explicit netConn(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}

  asio::any_io_executor Executor() const override { return ws_->Executor(); }
  std::string Subprotocol() const override { return ws_->Subprotocol(); }

  asio::awaitable<Result<Message>> Read() override {
    auto m = co_await ws_->Read();
    if (!m) co_return Fail(m.error());
    co_return Message{m->binary, std::move(m->data)};
  }
  asio::awaitable<Status> Enqueue(OutFrame frame, nanoseconds wait, WrittenFn written) override {
    // The texts are moved into the parts here, outside any coroutine. Only the resulting awaitable
    // is handed to fullAsBackpressure.
    net::WebSocketParts parts{std::move(frame.head), std::move(frame.body), frame.offset};
    return fullAsBackpressure(ws_->SendParts(std::move(parts), true, wait, std::move(written)));
  }
  bool TryEnqueue(OutFrame& frame, WrittenFn& written) override {
    net::WebSocketParts parts{std::move(frame.head), std::move(frame.body), frame.offset};
    if (ws_->TrySendParts(parts, true, written)) return true;
    // The strings were moved out above, so a refusal has to put them back for the caller to pass
    // the same frame to Enqueue. The offset was only copied and is still in place. This relies on
    // TrySendParts leaving the parts intact when it returns false.
    frame.head = std::move(parts.head);
    frame.body = std::move(parts.body);
    return false;
  }
  asio::awaitable<Status> MoveTo(asio::any_io_executor ex) override {
    return ws_->MoveTo(std::move(ex));
  }
  asio::awaitable<Status> Write(std::string frame, nanoseconds deadline) override {
    return ws_->WriteDirect(std::move(frame), true, deadline);
  }
  asio::awaitable<Status> Close(int code, std::string reason, nanoseconds limit,
                                std::string last) override {
    return ws_->CloseAfterQueue(std::move(last), true, code, std::move(reason), limit);
  }
  void CloseNow() override { ws_->Abort(); }
  void Authenticated() override { ws_->Authenticated(); }
  bool CanPing() const override { return true; }
  asio::awaitable<Status> Ping(nanoseconds limit) override { return ws_->Ping(limit); }

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

}  // namespace

asio::awaitable<Status> WebSocketConn::MoveTo(asio::any_io_executor) { return stays(); }

Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(net::ResponseWriter& w, net::Request& r,
                                                       std::string_view subprotocol,
                                                       std::size_t read_limit) {
  net::WebSocketOptions o;
  o.subprotocol = std::string(subprotocol);
  o.read_limit = read_limit;
  o.same_origin = true;
  o.queue_capacity = 128;
  BRIMOTH_ASSIGN_OR_RETURN(auto ws, net::WebSocket::Accept(w, r, o));
  return std::shared_ptr<WebSocketConn>(std::make_shared<netConn>(std::move(ws)));
}

// ----- State, registries and tasks ----------------------------------------------------------

Relay::State::State(Config c, Clock& clk)
    : cfg(std::move(c)),
      repo(cfg.repository),
      auth(cfg.authenticator),
      clock(clk),
      logger(cfg.logger),
      usage(repo.get(), clk),
      maxNodeSessions(cfg.MaxNodeSessions),
      maxUserSessions(cfg.MaxUserSessions),
      executor(cfg.ExecutorThreads, cfg.ExecutorQueue) {
  // Starts from the background context, so no single request's end cancels it. It lasts until
  // cancelRoot is called, which Close and the destructor both do.
  auto [ctx, cancel] = WithCancel(Context::Background());
  root = ctx;
  cancelRoot = cancel;
}

Status Relay::State::Spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> task) {
  if (tasksClosed.load()) return Fail(ErrRelayClosed);
  // The token also holds shared ownership of the state, so the state outlives the task. When the
  // second check refuses, the token goes out of scope and the task is no longer counted.
  TaskToken token(shared_from_this());
  // Counted first, checked again: Close sets `tasksClosed` before it waits for the count, so a
  // task that passes this check is one Close waits for.
  if (tasksClosed.load()) return Fail(ErrRelayClosed);
  // Asio keeps the function object for as long as the coroutine runs, so the token and the task
  // stay valid across every suspension.
  asio::co_spawn(
      ex,
      [token = std::move(token), task = std::move(task),
       logger = logger]() mutable -> asio::awaitable<void> {
        // With `detached` nobody receives an exception, so one that is not logged here would
        // disappear silently.
        try {
          co_await task();
        } catch (const std::exception& e) {
          logger.Error("relay: task failed", {{"err", std::string(e.what())}});
        }
      },
      asio::detached);
  return Ok();
}

bool Relay::State::waitForTasks(std::chrono::steady_clock::time_point deadline) {
  MutexLock lk(tasks_mu);
  // The count is read again after each wake-up, since a condition variable may wake for no reason.
  // The last read decides, so a count that reaches zero right at the deadline still succeeds.
  while (tasks.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    tasks_cv.WaitUntil(tasks_mu, deadline);
  }
  return tasks.load() == 0;
}

Result<std::shared_ptr<nodeConn>> Relay::State::registerNode(
    const std::shared_ptr<nodeConn>& conn) {
  MutexLock lk(mu);
  // Read under `mu`, the lock under which shutdown sets it and copies the registry. A connection
  // that gets past this line is therefore in that copy.
  if (closed.load()) return Fail(ErrRelayClosed);
  auto& slot = nodes[conn->nodeID];
  // The replaced connection goes back to the caller, null for a first registration, so that it can
  // be dealt with after the lock is released.
  std::shared_ptr<nodeConn> previous = std::move(slot);
  slot = conn;
  return previous;
}

void Relay::State::unregisterNode(std::string_view node_id, const nodeConn* conn) {
  MutexLock lk(mu);
  auto it = nodes.find(std::string(node_id));
  // Compares the connection and not just the id. If a node reconnects and B replaces A, the late
  // cleanup of A finds B in the slot and must leave it there.
  if (it != nodes.end() && it->second.get() == conn) nodes.erase(it);
}

std::shared_ptr<nodeConn> Relay::State::getNode(std::string_view node_id) const {
  MutexLock lk(mu);
  auto it = nodes.find(std::string(node_id));
  return it == nodes.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<nodeConn>> Relay::State::nodesOf(std::string_view workspace_id) const {
  std::vector<std::shared_ptr<nodeConn>> out;
  MutexLock lk(mu);
  for (const auto& [id, c] : nodes) {
    if (c->workspaceID == workspace_id) out.push_back(c);
  }
  return out;
}

Status Relay::State::registerSessionIfWithinLimits(const std::shared_ptr<sessionPair>& pair) {
  MutexLock lk(mu);
  if (closed.load()) return Fail(ErrRelayClosed);
  // Both caps are tested before either count rises, so a refusal by the user cap does not use up a
  // place on the node. With a cap of 16, a count of 15 admits one more and 16 refuses.
  auto& byNode = nodeSessionCount[pair->nodeID];
  if (byNode >= maxNodeSessions) return Fail(ErrNodeSessionLimit);
  auto& byUser = userSessionCount[pair->userID];
  if (byUser >= maxUserSessions) return Fail(ErrUserSessionLimit);
  sessions[pair->sid] = pair;
  ++byNode;
  ++byUser;
  return Ok();
}

void Relay::State::unregisterSession(const sessionPair* pair) {
  MutexLock lk(mu);
  auto it = sessions.find(pair->sid);
  // Makes a repeated call harmless to the counts: they drop only when this very session was still
  // registered. After shutdown has cleared the maps, the call ends here.
  if (it == sessions.end() || it->second.get() != pair) return;
  sessions.erase(it);
  if (auto n = nodeSessionCount.find(pair->nodeID); n != nodeSessionCount.end() && n->second > 0) {
    --n->second;
  }
  if (auto u = userSessionCount.find(pair->userID); u != userSessionCount.end() && u->second > 0) {
    --u->second;
  }
}

void Relay::State::AbortAll() {
  std::vector<std::shared_ptr<nodeConn>> ns;
  std::vector<std::shared_ptr<sessionPair>> ss;
  {
    // Both flags are set in the same locked section as the copy, so nothing can register between
    // the copy and the refusal. The copied pointers keep the objects alive once the maps are
    // cleared.
    MutexLock lk(mu);
    closed.store(true);
    tasksClosed.store(true);
    for (auto& [id, c] : nodes) ns.push_back(c);
    for (auto& [sid, p] : sessions) ss.push_back(p);
    nodes.clear();
    sessions.clear();
    nodeSessionCount.clear();
    userSessionCount.clear();
  }
  for (auto& p : ss) p->abort();
  for (auto& c : ns) c->abort();
}

// ----- Relay --------------------------------------------------------------------------------

Result<std::shared_ptr<Relay>> Relay::New(Config cfg) {
  if (!cfg.repository) return Fail(ErrMissingRepository);
  if (cfg.MaxNodeSessions <= 0) cfg.MaxNodeSessions = 16;
  if (cfg.MaxUserSessions <= 0) cfg.MaxUserSessions = 32;
  if (cfg.UsageInterval <= nanoseconds::zero()) cfg.UsageInterval = std::chrono::seconds(60);
  if (!cfg.clock) cfg.clock = &SystemClock();
  // Taken before `cfg` is moved from on the next line.
  Clock& clock = *cfg.clock;
  auto state = std::make_shared<State>(std::move(cfg), clock);
  // The constructor is private, so std::make_shared cannot be used.
  return std::shared_ptr<Relay>(new Relay(std::move(state)));
}

Relay::~Relay() {
  if (!state_) return;
  State& s = *state_;
  if (!s.closed.load()) {
    // Never closed (the serve-failure path): nothing may outlive the relay's owner.
    s.AbortAll();
  }
  // Cancelled before the wait, so that tasks held up in storage calls can finish. After a Close
  // this repeats the cancel and waits only for tasks that were still running then.
  s.cancelRoot();
  (void)s.waitForTasks(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Stopped after the wait, so tasks that still need a storage result can get it while they wind
  // down.
  s.executor.Stop();
}

void Relay::Start(const Context& ctx) { state_->usage.Start(ctx, state_->cfg.UsageInterval); }

UsageCollector& Relay::Usage() { return state_->usage; }

bool Relay::IsNodeConnected(std::string_view node_id) const {
  return state_->getNode(node_id) != nullptr;
}

bool Relay::Closing() const { return state_->closing(); }

SingleLocator Relay::Locator() {
  // The locator gets a weak pointer and so does not keep the relay alive.
  return SingleLocator(weak_from_this(), state_->cfg.PublicRelayURL);
}

Result<NodeLocation> SingleLocator::LocateNode(const Context&, std::string_view node_id) const {
  // Holds the relay for the length of the lookup. A relay that is already gone is reported like a
  // node that is not connected.
  auto relay = relay_.lock();
  if (!relay || !relay->IsNodeConnected(node_id)) return Fail(ErrNodeOffline);
  return NodeLocation{std::string(node_id), relay_url_, true};
}

namespace {

// The sessions' part of a stop, within `until` (and `margin` for the hops to the strands): the
// browsers' frames are no longer relayed, but each session stays in its node's lookup, so what
// the node wrote before the stop still reaches its browser; once a node's handler has read that
// far, each of its sessions writes out its queue and closes with 1000 "session closing".
// Sessions still open past the limit are closed at once.
void endSessionsForShutdown(const std::vector<std::shared_ptr<nodeConn>>& nodes,
                            const std::vector<std::shared_ptr<sessionPair>>& sessions,
                            std::chrono::steady_clock::time_point until, nanoseconds margin) {
  if (sessions.empty()) return;
  for (const auto& p : sessions) p->stopTakingFromBrowser();
  // Shared with the coroutines, because a straggler may count down after this function has
  // returned on its time limit. Each session must reach `end` exactly once, directly or through
  // its node, for the count to match.
  auto pending = std::make_shared<closeCountdown>(sessions.size());
  auto end = [pending, until](std::shared_ptr<sessionPair> p) {
    asio::co_spawn(
        p->browser->Executor(),
        [p, pending, until]() -> asio::awaitable<void> {
          try {
            auto closing = p->closeForShutdown(until);
            co_await std::move(closing);
          } catch (...) {  // bounded; the session is over either way
          }
          // Placed after the catch so that a failed close counts too; otherwise one failure would
          // hold the wait until its limit.
          pending->Done();
        },
        asio::detached);
  };
  // A session whose node connection is not among those closing (it was replaced, say) has
  // nothing more coming.
  std::unordered_map<const nodeConn*, std::vector<std::shared_ptr<sessionPair>>> byNode;
  // Every closing node gets an entry first, even without sessions, so a failed lookup below means
  // that the session's node is not closing.
  for (const auto& c : nodes) byNode.try_emplace(c.get());
  for (const auto& p : sessions) {
    auto it = p->node ? byNode.find(p->node.get()) : byNode.end();
    if (it == byNode.end()) {
      end(p);
    } else {
      it->second.push_back(p);
    }
  }
  for (const auto& c : nodes) {
    // Moving the list out hands these sessions to this node's coroutine alone. It is captured by
    // value, since `byNode` is gone once the function returns.
    auto mine = std::move(byNode[c.get()]);
    if (mine.empty()) continue;
    asio::co_spawn(
        c->ws->Executor(),
        [c, mine = std::move(mine), end, until]() -> asio::awaitable<void> {
          try {
            auto reading = c->readUpTo(until);
            co_await std::move(reading);
          } catch (...) {  // bounded; the sessions end either way
          }
          for (const auto& p : mine) end(p);
        },
        asio::detached);
  }
  // Blocks the calling thread while the closes run on the sockets' executors, so those need other
  // threads to make progress.
  if (!pending->WaitUntil(until + margin)) {
    // Goes over all sessions, including those that have closed already, so abort has to accept a
    // finished session.
    for (const auto& p : sessions) p->abort();  // stragglers
  }
}

}  // namespace

Status Relay::Close(const Context& ctx) {
  State& s = *state_;
  std::vector<std::shared_ptr<nodeConn>> ns;
  std::vector<std::shared_ptr<sessionPair>> ss;
  {
    MutexLock lk(s.mu);
    // A second caller returns at once, possibly while the first is still closing sockets.
    if (s.closed.load()) return Ok();
    s.closed.store(true);
    for (auto& [id, c] : s.nodes) ns.push_back(c);
    for (auto& [sid, p] : s.sessions) ss.push_back(p);
    s.nodes.clear();
    s.sessions.clear();
    s.nodeSessionCount.clear();
    s.userSessionCount.clear();
  }
  // Each close is bounded by its socket's own limit; the margin covers the hop to its strand.
  const nanoseconds margin = std::chrono::milliseconds(500);
  // Sessions go first because their last output still arrives through the node connections, which
  // the next step closes.
  endSessionsForShutdown(ns, ss, std::chrono::steady_clock::now() + s.timers.sessionClose, margin);
  closeGroup<nodeConn>(
      ns, kCloseLimit + margin,
      [](std::shared_ptr<nodeConn> c) { return c->close(net::kCloseNormal, "node closing"); },
      [](const nodeConn& c) { return c.ws->Executor(); });

  // Every task ends: its storage calls see the root context end, its sockets are closed.
  s.tasksClosed.store(true);
  // Follows the orderly closes, so storage calls under the root context are not cut off while
  // sessions are still draining.
  s.cancelRoot();
  // The caller's deadline can only lengthen the 2 seconds: one that is 1 second away still gives
  // 2, one 10 seconds away gives 10, and no deadline at all gives 30.
  auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (auto d = ctx.Deadline(); d && *d > waitUntil) waitUntil = *d;
  if (!ctx.Deadline()) waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Running out of time is only logged. The remaining tasks share ownership of the state, so it
  // stays valid under them.
  if (!s.waitForTasks(waitUntil)) {
    s.logger.Warn("relay: tasks still running at close", {{"tasks", s.tasks.load()}});
  }

  // Detached from the caller's cancellation, so the flush has its own 3 seconds even when `ctx`
  // ran out during the waits. It comes after the task wait to include the bytes that finishing
  // tasks still counted.
  auto [flushCtx, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(3));
  (void)s.usage.Flush(flushCtx);  // a last try; counts left are lost with the process
  cancel();
  return Ok();
}

}  // namespace brimoth::relay
