// Internal to src/central/relay: the relay's shared state, its registries, its task runtime and
// the connection records. Not for other folders.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/central/relay/relay.hpp"

namespace brimoth::relay {

// A fixed window of `capacity` calls per key and clock minute.
class simpleRateLimiter {
 public:
  explicit simpleRateLimiter(std::int64_t capacity) : capacity_(capacity) {}
  bool allow(std::string_view key, Time now);

 private:
  std::mutex mu_;
  std::int64_t capacity_;
  std::unordered_map<std::string, std::int64_t> tokens_;   // guarded by mu_
  std::unordered_map<std::string, std::int64_t> lastSec_;  // guarded by mu_
};

// A few threads for the blocking calls made for sockets (storage, chain replays), with a bounded
// queue: a burst of bogus authentications only delays other authentications, and never the
// I/O threads.
class blockingExecutor {
 public:
  blockingExecutor(std::size_t threads, std::size_t queue);
  ~blockingExecutor();  // runs what is queued, then joins
  // Fails with ErrExecutorBusy when the queue is full, ErrRelayClosed once stopped.
  Status Submit(std::function<void()> fn);
  void Stop();  // runs what is queued, then joins; later submissions fail

 private:
  // Shared with the threads: the last owner of the relay may be a call ending on one of them,
  // which then outlives this object.
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;  // guarded by mu
    bool stopped = false;                     // guarded by mu
    std::size_t limit = 1;
  };
  static void Loop(const std::shared_ptr<Core>& core);
  std::shared_ptr<Core> core_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_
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
        std::lock_guard lk(s_->tasks_mu);
        s_->tasks_cv.notify_all();
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  // Starts `task` on `ex`, counted; refused once Close has begun.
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
  bool closing() const { return closed.load(); }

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

  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<nodeConn>> nodes;  // guarded by mu
  std::map<std::string, std::shared_ptr<sessionPair>> sessions;      // sid bytes; by mu
  std::unordered_map<std::string, std::int64_t> nodeSessionCount;    // guarded by mu
  std::unordered_map<std::string, std::int64_t> userSessionCount;    // guarded by mu
  std::atomic<bool> closed{false};  // set under mu by Close; read anywhere

  // The task runtime.
  Context root = Context::Background();
  CancelFunc cancelRoot;
  std::atomic<std::int64_t> tasks{0};
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  blockingExecutor executor;
};

// A node's authenticated control connection. The node protocol fills in the rest.
struct nodeConn : std::enable_shared_from_this<nodeConn> {
  nodeConn(std::string node, std::string workspace, std::shared_ptr<WebSocketConn> socket)
      : nodeID(std::move(node)), workspaceID(std::move(workspace)), ws(std::move(socket)) {}

  // Closes the socket with `code` and `reason`, once; later calls return at once.
  boost::asio::awaitable<void> close(int code, const char* reason);
  void abort();

  const std::string nodeID;
  const std::string workspaceID;
  const std::shared_ptr<WebSocketConn> ws;
  std::mutex mu;
  bool closed = false;                                           // guarded by mu
  std::map<std::string, std::shared_ptr<sessionPair>> sessions;  // guarded by mu
};

// A browser's terminal session on a node. The session protocol fills in the rest.
struct sessionPair : std::enable_shared_from_this<sessionPair> {
  sessionPair(std::string sid_bytes, std::string user, std::string node, std::string workspace,
              std::shared_ptr<WebSocketConn> socket)
      : sid(std::move(sid_bytes)),
        userID(std::move(user)),
        nodeID(std::move(node)),
        workspaceID(std::move(workspace)),
        browser(std::move(socket)) {}

  // Closes the browser socket with 1000 "session closing", once.
  boost::asio::awaitable<void> close();
  void abort();

  const std::string sid;  // 16 bytes
  const std::string userID;
  const std::string nodeID;
  const std::string workspaceID;
  const std::shared_ptr<WebSocketConn> browser;
  std::mutex mu;
  bool closed = false;  // guarded by mu
};

// The time a closing handshake may take before its socket is closed anyway.
inline constexpr std::chrono::seconds kCloseLimit{2};

template <class T>
boost::asio::awaitable<Result<T>> Relay::State::Blocking(std::function<Result<T>()> fn) {
  namespace asio = boost::asio;
  auto self = shared_from_this();
  // Not a coroutine itself: the awaitable of the initiation is handed back as it is.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [self, fn = std::move(fn)](auto handler) mutable {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        Status queued = self->executor.Submit([h, fn = std::move(fn)]() mutable {
          Result<T> r = fn();
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
        if (!queued) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex,
                     [h, err = queued.error()]() mutable { std::move (*h)(Result<T>(Fail(err))); });
        }
      },
      asio::use_awaitable);
}

}  // namespace brimoth::relay
