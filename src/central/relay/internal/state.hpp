// Internal to src/central/relay: the relay's shared state, its registries, its task runtime and
// the connection records. Not for other folders.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/thread_annotations.hpp"
#include "src/central/relay/relay.hpp"
#include "src/wire/control.hpp"

namespace brimoth::relay {

// A fixed window of `capacity` calls per key and clock minute.
class simpleRateLimiter {
 public:
  explicit simpleRateLimiter(std::int64_t capacity) : capacity_(capacity) {}
  bool allow(std::string_view key, Time now);
  std::size_t keys();  // keys held (for tests)

 private:
  Mutex mu_;
  const std::int64_t capacity_;
  std::unordered_map<std::string, std::int64_t> tokens_ BRIMOTH_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::int64_t> lastSec_ BRIMOTH_GUARDED_BY(mu_);
  // At most the smallest window in lastSec_: a prune that could find nothing is skipped, so a
  // burst of new keys costs no walk over all the keys each.
  std::int64_t oldest_ BRIMOTH_GUARDED_BY(mu_) = std::numeric_limits<std::int64_t>::max();
};

// A few threads for the blocking calls made for sockets (storage, chain replays), with a bounded
// queue: a burst of bogus authentications only delays other authentications, and never the
// I/O threads.
class blockingExecutor {
 public:
  blockingExecutor(std::size_t threads, std::size_t queue);
  ~blockingExecutor();  // runs what is queued, then joins
  // Fails with ErrExecutorBusy when the queue is full, ErrRelayClosed once stopped. A `fn` that
  // throws ends alone: `threw` gets ErrExecutorCallThrew (with the exception's text) on the
  // executor's thread, which goes on with the next call.
  using ThrewFn = std::function<void(Error)>;
  Status Submit(std::function<void()> fn, ThrewFn threw = {});
  void Stop();  // runs what is queued, then joins; later submissions fail

 private:
  struct Task {
    std::function<void()> fn;
    ThrewFn threw;
  };
  // Shared with the threads: the last owner of the relay may be a call ending on one of them,
  // which then outlives this object.
  struct Core {
    Mutex mu;
    CondVar cv;
    std::deque<Task> queue BRIMOTH_GUARDED_BY(mu);
    bool stopped BRIMOTH_GUARDED_BY(mu) = false;
    std::size_t limit = 1;
  };
  static void Loop(const std::shared_ptr<Core>& core);
  std::shared_ptr<Core> core_;
  Mutex threads_mu_;
  std::vector<std::thread> threads_ BRIMOTH_GUARDED_BY(threads_mu_);
};

struct sessionPair;
struct nodeConn;

struct Relay::State : std::enable_shared_from_this<Relay::State> {
  State(Config c, Clock& clk);

  // Counts a relay task from its start to its end; Close waits for the count to reach 0.
  class TaskToken {
   public:
    explicit TaskToken(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->tasks; }
    TaskToken(TaskToken&& o) noexcept : s_(std::move(o.s_)) {}
    TaskToken(const TaskToken&) = delete;
    ~TaskToken() {
      if (s_ && --s_->tasks == 0) {
        // Under the lock: a waiter that has just seen a count above 0 is already waiting.
        MutexLock lk(s_->tasks_mu);
        s_->tasks_cv.NotifyAll();
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  // Starts `task` on `ex`, counted; refused once Close has ended the sockets (while they end,
  // their own ends may still start tasks, which Close then waits for).
  Status Spawn(boost::asio::any_io_executor ex, std::function<boost::asio::awaitable<void>()> task);

  // Runs `fn` on the storage executor and resumes the awaiting coroutine on its own executor.
  template <class T>
  boost::asio::awaitable<Result<T>> Blocking(std::function<Result<T>()> fn);

  // Registries. Every one of these takes `mu` alone and does no socket I/O under it.
  // The replaced connection, if any, for the caller to close; ErrRelayClosed once closing.
  Result<std::shared_ptr<nodeConn>> registerNode(const std::shared_ptr<nodeConn>& conn);
  void unregisterNode(std::string_view node_id, const nodeConn* conn);
  std::shared_ptr<nodeConn> getNode(std::string_view node_id) const;
  std::vector<std::shared_ptr<nodeConn>> nodesOf(std::string_view workspace_id) const;
  Status registerSessionIfWithinLimits(const std::shared_ptr<sessionPair>& pair);
  void unregisterSession(const sessionPair* pair);
  std::vector<std::shared_ptr<sessionPair>> sessionsOf(std::string_view workspace_id) const;
  bool closing() const { return closed.load(); }

  // Whether the operator has suspended the workspace; false while no query is set.
  bool suspended(std::string_view workspace_id) const;

  // Closes every socket at once; for the destructor of a relay never closed.
  void AbortAll();

  Config cfg;
  std::shared_ptr<Repository> repo;
  std::shared_ptr<Authenticator> auth;
  Clock& clock;
  Logger logger;
  UsageCollector usage;
  simpleRateLimiter nodeReconLimiter{30};
  simpleRateLimiter ticketLimiter{60};
  std::int64_t maxNodeSessions;
  std::int64_t maxUserSessions;

  mutable Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<nodeConn>> nodes BRIMOTH_GUARDED_BY(mu);
  // By sid bytes.
  std::map<std::string, std::shared_ptr<sessionPair>> sessions BRIMOTH_GUARDED_BY(mu);
  std::unordered_map<std::string, std::int64_t> nodeSessionCount BRIMOTH_GUARDED_BY(mu);
  std::unordered_map<std::string, std::int64_t> userSessionCount BRIMOTH_GUARDED_BY(mu);
  std::atomic<bool> closed{false};       // set under mu by Close; read anywhere
  std::atomic<bool> tasksClosed{false};  // Spawn refuses from then on

  mutable Mutex suspendedMu;
  std::shared_ptr<const Relay::SuspendedQuery> suspendedQuery BRIMOTH_GUARDED_BY(suspendedMu);

  // Limits of the node handshake, pinger and trust pushes; tests shorten or lengthen them.
  struct nodeTimers {
    std::chrono::nanoseconds challengeWrite = std::chrono::seconds(5);
    std::chrono::nanoseconds authRead = std::chrono::seconds(10);
    std::chrono::nanoseconds authOKWrite = std::chrono::seconds(5);
    std::chrono::nanoseconds pingPeriod = std::chrono::seconds(25);
    std::chrono::nanoseconds pongWait = std::chrono::seconds(60);
    // Each trust push to a node (its first delivery, a fetch's answer, an append's push): a
    // node that has not taken it all by then loses its connection.
    std::chrono::nanoseconds pushLimit = std::chrono::seconds(5);
    // A browser session's pinger.
    std::chrono::nanoseconds sessionPingPeriod = std::chrono::seconds(25);
    std::chrono::nanoseconds sessionPongWait = std::chrono::seconds(60);
    // How long the node's CLOSE may wait in a session's queue before the session closes anyway.
    std::chrono::nanoseconds closeDrain = std::chrono::seconds(2);
    // Every other end of a session: the frames its browser's queue holds, then the RELAY_ERR
    // (if any) and the closing handshake, all within this.
    std::chrono::nanoseconds sessionClose = std::chrono::seconds(2);
  } timers;

  // The task runtime.
  Context root = Context::Background();
  CancelFunc cancelRoot;
  std::atomic<std::int64_t> tasks{0};
  Mutex tasks_mu;  // for tasks_cv: the count itself is atomic
  CondVar tasks_cv;
  // Waits until no task runs or `deadline` passed; false then.
  bool waitForTasks(std::chrono::steady_clock::time_point deadline);
  blockingExecutor executor;
};

// A node's authenticated control connection. The queue of frames to the node is the socket's
// own (128 frames, 100 ms for a slot, 5 s per write); trust batches are written past it.
struct nodeConn : std::enable_shared_from_this<nodeConn> {
  nodeConn(std::string node, std::string workspace, std::shared_ptr<WebSocketConn> socket,
           std::weak_ptr<Relay::State> owner = {})
      : nodeID(std::move(node)),
        workspaceID(std::move(workspace)),
        ws(std::move(socket)),
        relay(std::move(owner)) {}

  // Ends the node's sessions (each gets RELAY_ERR node_offline "node disconnected", on tasks
  // of their own), closes the socket with `code` and `reason` and leaves the registry, once;
  // later calls return at once.
  boost::asio::awaitable<void> close(int code, const char* reason);
  // Closes the socket and the node's browser sockets at once, then leaves the registry.
  void abort();
  bool isClosed();
  // Returns once the handler has passed on every frame the node wrote before this call (the
  // pong of a ping sent now follows them on the socket, and the handler reads on only after
  // each frame has been handed to its session), or at `until`. At once for a socket that
  // cannot ping. Only the pong of this call's own ping ends the wait, not one of the pinger's.
  boost::asio::awaitable<void> readUpTo(std::chrono::steady_clock::time_point until);

  // Queues a frame; ErrNodeConnectionClosed once closed, ErrWriteBufferFull after 100 ms.
  // `traffic` bytes are counted up once the frame is written.
  boost::asio::awaitable<Status> sendRaw(OutFrame frame, std::int64_t traffic = 0);
  // The frame path, on the socket's strand: queues the frame at once when there is room now
  // (taking it), as sendRaw would; false, with the frame left, when sendRaw is needed.
  bool trySendRaw(OutFrame& frame, std::int64_t traffic);
  boost::asio::awaitable<Status> sendControl(const wire::ControlMessage& m);

  // The node's open sessions; registerSession is refused once the connection is closed.
  bool registerSession(const std::shared_ptr<sessionPair>& pair);
  void unregisterSession(const sessionPair* pair);
  std::shared_ptr<sessionPair> getSession(std::string_view sid);

  const std::string nodeID;
  const std::string workspaceID;
  const std::shared_ptr<WebSocketConn> ws;
  const std::weak_ptr<Relay::State> relay;
  Mutex mu;
  bool closed BRIMOTH_GUARDED_BY(mu) = false;
  bool closing BRIMOTH_GUARDED_BY(mu) = false;  // close has run
  // `closed`, set with it, for the frame path's reads.
  std::atomic<bool> shut{false};
  // By sid bytes; looked up by a view of the frame read.
  std::map<std::string, std::shared_ptr<sessionPair>, std::less<>> sessions BRIMOTH_GUARDED_BY(mu);

  // On the socket's strand only: the push state and the waits that close wakes.
  bool ready = false;
  bool gateHeld = false;
  std::uint64_t trustNext = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> gateWaiters;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> readyWaiters;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> sleepers;
  // Browser traffic written to the node, counted on the strand.
  std::optional<UsageCollector::Recorder> up;

 private:
  void wake();
  void countUp(std::int64_t n);
  WebSocketConn::WrittenFn countedUp(std::int64_t traffic);
};

// The node handler and the trust push (node.cpp).
boost::asio::awaitable<void> serveNode(std::shared_ptr<Relay::State> s,
                                       std::shared_ptr<WebSocketConn> ws);
boost::asio::awaitable<Status> sendTrust(std::shared_ptr<Relay::State> s,
                                         std::shared_ptr<nodeConn> c,
                                         std::optional<std::uint64_t> start,
                                         std::chrono::steady_clock::time_point deadline);

// The seq of a stored entry, when it is a JSON object whose top-level "seq" is an integer of at
// least 0; nullopt for any other text. Each push reads every stored entry, so this builds no
// value tree.
std::optional<std::uint64_t> entrySeq(std::string_view text);

// A browser's terminal session on a node, registered in the relay (with the caps' counts) and
// in its node connection while it is open.
//
// Frames to the browser go through the browser socket's own queue (128 frames, 100 ms for a
// slot, 5 s per write), in order; RELAY_ERR frames of error ends are written past it. Every
// close is started from whichever task sees the end and runs on tasks of its own, so neither
// reader ever waits for the other peer's closing handshake.
struct sessionPair : std::enable_shared_from_this<sessionPair> {
  sessionPair(std::string sid_bytes, std::string user, std::string node_id, std::string workspace,
              std::shared_ptr<WebSocketConn> socket, std::shared_ptr<nodeConn> conn = nullptr,
              std::weak_ptr<Relay::State> owner = {})
      : sid(std::move(sid_bytes)),
        userID(std::move(user)),
        nodeID(std::move(node_id)),
        workspaceID(std::move(workspace)),
        browser(std::move(socket)),
        node(std::move(conn)),
        relay(std::move(owner)) {}

  // Queues a frame to the browser: ErrSessionClosed once closed (or ending after the node's
  // CLOSE), ErrWriteBufferFull when no room came free within 100 ms. Once it is written,
  // `traffic` bytes are counted down; `written` as in WebSocketConn::Enqueue.
  boost::asio::awaitable<Status> sendToBrowser(OutFrame frame, std::int64_t traffic,
                                               WebSocketConn::WrittenFn written = {});
  // The frame path, on the browser socket's strand: queues the frame at once when there is
  // room now (taking it), as sendToBrowser would; false, with the frame left, when
  // sendToBrowser is needed (which also tells a closed session).
  bool trySendToBrowser(OutFrame& frame, std::int64_t traffic);
  // The node's CLOSE: queued behind the frames before it (100 ms rule); once queued the session
  // leaves the node's map and relays no more browser frames, and once it is written (or 2 s
  // passed) the session closes without notice. The caller never waits for the browser.
  boost::asio::awaitable<Status> sendCloseFromNode(OutFrame frame, std::int64_t traffic);
  // Writes RELAY_ERR {code, msg} behind the frames queued, then closes (all within the session's
  // close limit); with `notify`, with notice to the node.
  void closeWithRelayError(std::string code, std::string msg, bool notify = true);
  // The same without notice, awaited (bounded by the write and close limits).
  boost::asio::awaitable<void> endWithRelayError(const std::string& code, const std::string& msg);
  // Leaves both registries at once and closes the browser socket with 1000 "session closing"
  // after the frames it queues, on a task of its own; with `notify`, queues session_closed
  // "closed" to the node. Once.
  void close(bool notify);
  // Shutdown: the same without notice, awaited, within `until` (past it the browser socket is
  // closed at once).
  boost::asio::awaitable<void> closeForShutdown(std::chrono::steady_clock::time_point until);
  // Closes the browser socket at once and leaves both registries.
  void abort();

  bool isClosed();
  // Whether frames pass between browser and node (neither closed nor draining).
  bool relaying();
  // Shutdown's first step: the browser's frames are no longer relayed to the node, while the
  // node's still reach the browser.
  void stopTakingFromBrowser() { fromBrowser.store(false, std::memory_order_release); }
  // Whether a frame from the browser is relayed to the node.
  bool takingFromBrowser() { return relaying() && fromBrowser.load(std::memory_order_acquire); }

  const std::string sid;  // 16 bytes
  const std::string userID;
  const std::string nodeID;
  const std::string workspaceID;
  const std::shared_ptr<WebSocketConn> browser;
  const std::shared_ptr<nodeConn> node;
  const std::weak_ptr<Relay::State> relay;

  Mutex mu;
  bool closed BRIMOTH_GUARDED_BY(mu) = false;
  bool draining BRIMOTH_GUARDED_BY(mu) = false;  // the node's CLOSE is queued
  // Neither closed nor draining, set with them, for the frame path's reads.
  std::atomic<bool> passing{true};
  std::atomic<bool> fromBrowser{true};  // see stopTakingFromBrowser

  // On the browser socket's strand only.
  std::shared_ptr<boost::asio::steady_timer> pingSleep;
  std::shared_ptr<boost::asio::steady_timer> drainWait;
  bool drainWritten = false;
  // Node traffic written to the browser.
  std::optional<UsageCollector::Recorder> down;

  // After the node's CLOSE was queued: see sendCloseFromNode.
  void startDrain();

 private:
  // Marks the session closed and leaves both registries; false when it already was.
  bool beginClose(bool* wasDraining);
  // Runs `task` on the browser socket's strand as a relay task; the socket is closed at once
  // when none can start.
  void spawnBrowserTask(std::function<boost::asio::awaitable<void>()> task);
  void notifyNode();
  void countDown(std::int64_t n);
  WebSocketConn::WrittenFn countedDown(std::int64_t traffic, WebSocketConn::WrittenFn then);
  std::chrono::nanoseconds closeLimit() const;
  boost::asio::awaitable<void> relayErrorThenClose(const std::string& code, const std::string& msg);
};

// The session handler (session.cpp).
boost::asio::awaitable<void> serveSession(std::shared_ptr<Relay::State> s,
                                          std::shared_ptr<WebSocketConn> ws,
                                          const std::string& ticket);

// The time a closing handshake may take before its socket is closed anyway.
inline constexpr std::chrono::seconds kCloseLimit{2};

// The time a frame may wait for a slot in a socket's queue (node or browser) before its send
// fails with ErrWriteBufferFull; it waits on while the peer still takes bytes, seen with TCP's
// granularity (net::WebSocket::AsyncSend), so only a peer that has stopped reading loses it.
inline constexpr std::chrono::milliseconds kEnqueueWait{100};

// An operation that fails with `err` at once, for the senders that hand back the socket's own
// operation rather than being coroutines themselves.
inline boost::asio::awaitable<Status> failed(Error err) { co_return Fail(std::move(err)); }

// The closes of a group still running: each close reports its end, the closer waits for all
// of them or its deadline, whichever comes first.
class closeCountdown {
 public:
  explicit closeCountdown(std::size_t n) : left_(n) {}
  void Done() {
    MutexLock lk(mu_);
    if (--left_ == 0) cv_.NotifyAll();
  }
  // False when some close was still running at the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lk(mu_);
    while (left_ != 0 && std::chrono::steady_clock::now() < deadline) cv_.WaitUntil(mu_, deadline);
    return left_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::size_t left_ BRIMOTH_GUARDED_BY(mu_);
};

// Closes each item on its socket's strand, all at once, and waits on the calling thread until
// every close ended or `limit` passed; the ones still open then are aborted. Not for a socket's
// own thread.
template <class T, class CloseFn>
void closeGroup(const std::vector<std::shared_ptr<T>>& items, std::chrono::nanoseconds limit,
                CloseFn fn,
                const std::function<boost::asio::any_io_executor(const T&)>& executorOf) {
  namespace asio = boost::asio;
  if (items.empty()) return;
  auto pending = std::make_shared<closeCountdown>(items.size());
  for (const auto& item : items) {
    asio::co_spawn(
        executorOf(*item),
        [item, fn, pending]() -> asio::awaitable<void> {
          try {
            auto closing = fn(item);
            co_await std::move(closing);
          } catch (...) {
          }
          pending->Done();
        },
        asio::detached);
  }
  if (!pending->WaitUntil(std::chrono::steady_clock::now() + limit)) {
    for (const auto& item : items) item->abort();  // stragglers
  }
}

template <class T>
boost::asio::awaitable<Result<T>> Relay::State::Blocking(std::function<Result<T>()> fn) {
  namespace asio = boost::asio;
  auto self = shared_from_this();
  // Not a coroutine itself: the awaitable of the initiation is handed back as it is.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [self, fn = std::move(fn)](auto handler) mutable {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        // Resumes the awaiting coroutine on its own executor with an error.
        auto fail = [h](Error err) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, err = std::move(err)]() mutable {
            std::move (*h)(Result<T>(Fail(std::move(err))));
          });
        };
        // A call that throws is a fault of ours: logged, and its caller resumes with the error
        // (the handler was not posted, so it completes once).
        auto threw = [fail, logger = self->logger](Error err) {
          logger.Error("relay: storage call threw", {{"err", err.Message()}});
          fail(std::move(err));
        };
        Status queued = self->executor.Submit(
            [h, fn = std::move(fn)]() mutable {
              Result<T> r = fn();
              auto ex = asio::get_associated_executor(*h);
              asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
            },
            std::move(threw));
        if (!queued) fail(queued.error());
      },
      asio::use_awaitable);
}

}  // namespace brimoth::relay
