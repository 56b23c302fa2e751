// Test doubles of the relay's ports: a storage port in memory with injectable failures and
// waits, an identity check that takes the user from a header, and sockets that record how they
// were closed.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "src/central/relay/relay.hpp"

namespace brimoth::relay::testing {

// Lookups and writes give fixed answers, apart from the GetNode hook and the usage rows. mu_
// guards fail_ and usage_, so a test can read or change them while the relay runs on other
// threads.
class FakeRepository : public Repository {
 public:
  inline static const Error ErrInjected = Error::New("fake: injected failure");

  // RecordUsage stores its time in hour unrounded. The defaulted equality lets a test compare
  // whole lists of rows.
  struct UsageRow {
    std::string ws;
    Time hour;
    std::int64_t up = 0, down = 0;
    bool operator==(const UsageRow&) const = default;
  };

  Result<MembershipRecord> CheckUserNodeMembership(const Context&, std::string_view,
                                                   std::string_view) override {
    return Fail(ErrNotMember);
  }
  Result<TicketRecord> ConsumeTicket(const Context&, const Bytes&, Time) override {
    return Fail(ErrTicketInvalid);
  }
  Status CreateTicket(const Context&, const Bytes&, std::string_view, std::string_view,
                      const Bytes&, Time) override {
    return Ok();
  }
  Status DeleteExpiredTickets(const Context&, Time) override { return Ok(); }
  Result<NodeRecord> GetNode(const Context&, std::string_view node_id) override {
    // Runs on the caller's thread with mu_ not held, so the hook may block, or call usage() and
    // failUsageFor(), without deadlock.
    if (onGetNode) onGetNode();
    // Any id is found, in workspace "w", with both optional times empty: the node is neither
    // expiring nor removed.
    return NodeRecord{std::string(node_id), "w", "", "", "", {}, {}};
  }
  Result<std::vector<std::string>> GetTrustEntries(const Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  Status RecordUsage(const Context&, std::string_view ws, Time at, std::int64_t up,
                     std::int64_t down) override {
    std::lock_guard lk(mu_);
    // An empty fail_ means no injection. The check comes before the push, so a refused call leaves
    // no row behind.
    if (!fail_.empty() && ws == fail_) return Fail(ErrInjected);
    // Calls are not merged: two reports of 5 and 7 bytes up give two rows, not one of 12.
    usage_.push_back({std::string(ws), at, up, down});
    return Ok();
  }
  Status UpdateNodeLastSeen(const Context&, std::string_view, Time) override { return Ok(); }
  Status UpdateNodeStatus(const Context&, std::string_view, std::string_view,
                          const std::optional<std::string>&, Time) override {
    return Ok();
  }

  // Holds one workspace at a time and lasts until replaced; an empty name turns the failure off.
  void failUsageFor(std::string ws) {
    std::lock_guard lk(mu_);
    fail_ = std::move(ws);
  }
  std::vector<UsageRow> usage() {
    std::lock_guard lk(mu_);
    return usage_;
  }

  // Not guarded by mu_, so set it before other threads can call GetNode.
  std::function<void()> onGetNode;

 private:
  std::mutex mu_;
  std::string fail_;
  std::vector<UsageRow> usage_;
};

// Users by a header, so a test names who asks.
class HeaderAuth final : public Authenticator {
 public:
  Result<AuthenticatedUser> Authenticate(net::Request& r, net::ResponseWriter&) override {
    auto u = r.headers.Find("X-Test-User");
    if (!u) return Fail(Error::New("auth: unauthenticated"));
    return AuthenticatedUser{std::string(*u), std::string(*u) + "@example.com"};
  }
};

// One I/O thread for fake sockets.
class IoThread {
 public:
  // Members are built in declaration order: the guard must exist before the thread starts, or
  // run() could find no work and return at once.
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    // Handlers still queued are dropped, not run. The join then keeps io_ alive until its thread
    // has left run(), so the destructor must not run on that thread.
    io_.stop();
    thread_.join();
  }
  // Each call makes a new strand; objects that must be serialised with each other need the same
  // returned executor.
  boost::asio::any_io_executor executor() { return boost::asio::make_strand(io_); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Closes in the order they happened: (socket name, "code reason").
class CloseLog {
 public:
  void add(std::string who, std::string what) {
    std::lock_guard lk(mu_);
    entries_.emplace_back(std::move(who), std::move(what));
  }
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A socket that sends nowhere; Read waits until the socket is aborted or closed.
class FakeConn : public WebSocketConn, public std::enable_shared_from_this<FakeConn> {
 public:
  // The log is borrowed, so it must outlive the socket and any close still running.
  FakeConn(boost::asio::any_io_executor ex, CloseLog* log, std::string name = "conn")
      : ex_(ex), log_(log), name_(std::move(name)), wake_(ex) {
    // With its expiry at the maximum the timer never fires by itself; it serves as an event that
    // only cancel() signals.
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  boost::asio::any_io_executor Executor() const override { return ex_; }
  std::string Subprotocol() const override { return ""; }
  boost::asio::awaitable<Result<Message>> Read() override {
    boost::system::error_code ec;
    // Cancelling completes the wait with an error; redirect_error stores it in ec instead of
    // throwing, so Read ends with an ordinary failure.
    co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return Fail(Error::New("fake: closed"));
  }
  // Not a coroutine: it takes its frame by value.
  boost::asio::awaitable<Status> Enqueue(OutFrame, std::chrono::nanoseconds,
                                         WrittenFn written) override {
    // The callback reports success during the call itself, before the returned awaitable is
    // awaited.
    if (written) written(Ok());
    return ok();
  }
  boost::asio::awaitable<Status> Write(std::string, std::chrono::nanoseconds) override {
    co_return Ok();
  }
  boost::asio::awaitable<Status> Close(int code, std::string reason, std::chrono::nanoseconds limit,
                                       std::string) override {
    return closeImpl(code, std::move(reason), limit);
  }
  void CloseNow() override {
    // Set at once on the calling thread, so a test may see it before the waiters have woken.
    aborted = true;
    // The timer is not meant for concurrent use, so the cancel is posted to the socket's executor.
    // self keeps the socket alive until then, which requires it to be owned by a shared_ptr.
    boost::asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
  }
  bool CanPing() const override { return false; }
  boost::asio::awaitable<Status> Ping(std::chrono::nanoseconds) override { co_return Ok(); }

  static boost::asio::awaitable<Status> ok() { co_return Ok(); }

  // A plain bool, unlike aborted: set it before the socket is in use.
  bool hangOnClose = false;
  std::atomic<bool> aborted{false};

 private:
  boost::asio::awaitable<Status> closeImpl(int code, std::string reason,
                                           std::chrono::nanoseconds limit) {
    (void)limit;
    if (hangOnClose) {
      // A peer that never answers, and a socket that ignores its bound: only an abort ends it.
      boost::system::error_code ec;
      // Waits on the same timer as Read, so one CloseNow ends both. A close ended this way adds no
      // log entry.
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return Fail(Error::New("fake: close aborted"));
    }
    // Code 1000 with reason "node closing" is logged as "1000 node closing". Logging before the
    // cancel means the entry is there when a waiting Read returns.
    log_->add(name_, std::to_string(code) + " " + reason);
    // Cancels directly, without the post CloseNow uses, so Close has to be awaited on ex_.
    wake_.cancel();
    co_return Ok();
  }

  boost::asio::any_io_executor ex_;
  CloseLog* log_;
  std::string name_;
  boost::asio::steady_timer wake_;
};

}  // namespace brimoth::relay::testing
