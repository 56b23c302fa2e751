// The relay: the one object that holds every node control connection and browser terminal
// session of the process, with its ports to storage and to the identity service, the session
// caps, the per-key rate limits, the traffic counts and the relay's socket layer.
//
// Promises:
// - Request handlers return as soon as they hold the socket; every wait on a peer is
//   asynchronous (coroutines on the socket's strand), and storage calls made for a socket run on
//   the relay's own bounded executor, so silent peers never hold HTTP workers.
// - The registry lock is never held across socket I/O or together with another relay lock.
// - `Close` runs once: it refuses every later registration, closes sessions (1000 "session
//   closing") and then node connections (1000 "node closing"), each group in parallel and bounded,
//   ends every relay task, and flushes the traffic counts. A relay destroyed without `Close`
//   aborts its sockets and waits for its tasks, so nothing outlives it.
// - Tasks share ownership of the state they touch, so one that finishes late fails cleanly.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/net/http.hpp"
#include "src/trust/state.hpp"

namespace brimoth::relay {

// ----- Records handed across the ports ------------------------------------------------------

struct AuthenticatedUser {
  std::string ID;
  std::string Email;
};

struct TicketRecord {
  Bytes TicketHash;
  std::string UserID;
  std::string NodeID;
  Bytes SID;
  Time ExpiresAt{};
  std::optional<Time> UsedAt;
};

struct MembershipRecord {
  std::string NodeID;
  std::string WorkspaceID;
  std::optional<Time> KeyExpiresAt;
  std::optional<Time> RemovedAt;
};

struct NodeRecord {
  std::string NodeID;
  std::string WorkspaceID;
  std::string Name;
  std::string MachineHash;
  std::string Version;
  std::optional<Time> KeyExpiresAt;
  std::optional<Time> RemovedAt;
};

// ----- Error values (compared by identity) --------------------------------------------------

inline const Error ErrMissingRepository = Error::New("relay: missing Repository");
inline const Error ErrAuthNotConfigured = Error::New("relay: auth is not configured");
inline const Error ErrNodeOffline = Error::New("relay: node offline");
inline const Error ErrNodeConnectionClosed = Error::New("relay: node connection closed");
inline const Error ErrSessionClosed = Error::New("relay: session closed");
inline const Error ErrTicketInvalid = Error::New("relay: invalid, expired, or already used ticket");
inline const Error ErrNotMember = Error::New("relay: user not a member of node workspace");
inline const Error ErrNodeNotFound = Error::New("relay: node not found");
inline const Error ErrWriteBufferFull =
    Error::New("relay: write buffer full / backpressure timeout");
inline const Error ErrNodeSessionLimit = Error::New("relay: node concurrent session limit reached");
inline const Error ErrUserSessionLimit = Error::New("relay: user concurrent session limit reached");
// A registration, socket or task refused because `Close` has begun.
inline const Error ErrRelayClosed = Error::New("relay: closed");
// The relay's storage executor has no room for another call.
inline const Error ErrExecutorBusy = Error::New("relay: storage executor busy");
// A call on the storage executor ended by an exception; the error's message carries its text.
inline const Error ErrExecutorCallThrew = Error::New("relay: storage call threw");
// A connection or session of a suspended workspace outlived the attempt to close it.
inline const Error ErrWorkspaceStillOpen = Error::New("relay: workspace connections still open");

// ----- Ports --------------------------------------------------------------------------------

// The relay's storage port; every call takes the caller's context.
class Repository {
 public:
  virtual ~Repository() = default;
  // ErrNotMember when the node is not in a workspace of the user (or does not exist).
  virtual Result<MembershipRecord> CheckUserNodeMembership(const Context& ctx,
                                                           std::string_view user_id,
                                                           std::string_view node_id) = 0;
  // Marks the ticket used; ErrTicketInvalid when unknown, used or expired at `now`.
  virtual Result<TicketRecord> ConsumeTicket(const Context& ctx, const Bytes& ticket_hash,
                                             Time now) = 0;
  virtual Status CreateTicket(const Context& ctx, const Bytes& ticket_hash,
                              std::string_view user_id, std::string_view node_id, const Bytes& sid,
                              Time expires_at) = 0;
  virtual Status DeleteExpiredTickets(const Context& ctx, Time now) = 0;
  // Removed nodes too; ErrNodeNotFound when there is no such row.
  virtual Result<NodeRecord> GetNode(const Context& ctx, std::string_view node_id) = 0;
  // The entry JSON texts of the workspace in ascending seq.
  virtual Result<std::vector<std::string>> GetTrustEntries(const Context& ctx,
                                                           std::string_view workspace_id) = 0;
  // The entry texts from seq `from` on, in ascending seq (a push sends only what a node
  // lacks). By default the whole chain, which the push passes over up to `from`.
  virtual Result<std::vector<std::string>> GetTrustEntriesFrom(const Context& ctx,
                                                               std::string_view workspace_id,
                                                               std::int64_t from) {
    (void)from;  // the default reads everything
    return GetTrustEntries(ctx, workspace_id);
  }
  // The workspace's chain as a replay at the clock's now gives it; any refused entry fails it.
  // By default a replay of GetTrustEntries; storage answers from its kept chains.
  virtual Result<std::shared_ptr<const trust::State>> ChainState(const Context& ctx,
                                                                 std::string_view workspace_id,
                                                                 Clock& clock);
  virtual Status RecordUsage(const Context& ctx, std::string_view workspace_id, Time at,
                             std::int64_t bytes_up, std::int64_t bytes_down) = 0;
  virtual Status UpdateNodeLastSeen(const Context& ctx, std::string_view node_id, Time at) = 0;
  virtual Status UpdateNodeStatus(const Context& ctx, std::string_view node_id,
                                  std::string_view status_json,
                                  const std::optional<std::string>& version, Time at) = 0;
};

// The web-session check of the identity service. It may set a refreshed session cookie on `w`.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<AuthenticatedUser> Authenticate(net::Request& r, net::ResponseWriter& w) = 0;
};

// The identity service's web-session check as the relay's authenticator. Built without a check
// (no identity service), it refuses every call with ErrAuthNotConfigured.
class AuthAdapter final : public Authenticator {
 public:
  using Check = std::function<Result<AuthenticatedUser>(net::Request&, net::ResponseWriter&)>;
  explicit AuthAdapter(Check check = {}) : check_(std::move(check)) {}
  Result<AuthenticatedUser> Authenticate(net::Request& r, net::ResponseWriter& w) override;

 private:
  Check check_;
};

// ----- The socket layer ---------------------------------------------------------------------

struct Message {
  bool binary = true;
  std::string data;
};

// A binary message to queue: `head`, then `body` from `offset` on, written as one message
// without joining the pieces, so a relayed payload is copied once per hop at most (when read).
struct OutFrame {
  OutFrame() = default;
  OutFrame(std::string whole) : body(std::move(whole)) {}  // NOLINT: a whole frame converts
  OutFrame(std::string h, std::string b, std::size_t off)
      : head(std::move(h)), body(std::move(b)), offset(off) {}
  std::size_t size() const { return head.size() + body.size() - std::min(offset, body.size()); }
  std::string head;
  std::string body;
  std::size_t offset = 0;
};

// What the relay needs of an accepted WebSocket. Every operation runs on `Executor()` (the
// socket's strand) and may be awaited from any coroutine; messages are written whole.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  virtual boost::asio::any_io_executor Executor() const = 0;
  virtual std::string Subprotocol() const = 0;
  // One whole message; fails once the connection is over.
  virtual boost::asio::awaitable<Result<Message>> Read() = 0;
  // Queues a binary message behind the others; ErrWriteBufferFull when no slot came free
  // within `wait`. `written`, when given, runs on `Executor()` once the message was written
  // (Ok) or will never be (an error).
  using WrittenFn = std::function<void(Status)>;
  virtual boost::asio::awaitable<Status> Enqueue(OutFrame frame, std::chrono::nanoseconds wait,
                                                 WrittenFn written = {}) = 0;
  // On `Executor()` only: queues the frame at once when it fits now, as Enqueue would without
  // waiting, and takes `frame` and `written`; false, with both left as they were, when Enqueue
  // is needed instead. By default always false.
  virtual bool TryEnqueue(OutFrame& frame, WrittenFn& written) {
    (void)frame;
    (void)written;
    return false;
  }
  // Moves the socket onto `ex`, the strand of another socket of the same accept (see
  // net::WebSocket::MoveTo); Executor() then gives `ex`. Only while nothing is pending on it; a
  // failure leaves it where it was. By default it stays, and Ok.
  virtual boost::asio::awaitable<Status> MoveTo(boost::asio::any_io_executor ex);
  // Writes a binary message ahead of the queue within `deadline`.
  virtual boost::asio::awaitable<Status> Write(std::string frame,
                                               std::chrono::nanoseconds deadline) = 0;
  // Ends the connection after what is queued: nothing more is admitted, the queued messages
  // are written, then `last` (a binary message, when not empty), then the closing handshake.
  // `limit` bounds all of it; past it the socket is closed at once.
  virtual boost::asio::awaitable<Status> Close(int code, std::string reason,
                                               std::chrono::nanoseconds limit,
                                               std::string last) = 0;
  // Closes at once, without the closing handshake.
  virtual void CloseNow() = 0;
  // The peer has authenticated (a node was sent auth_ok, a browser's ticket was accepted): the
  // socket then counts only against the server's total connection bound, no longer against
  // its address's (see net::WebSocket::Authenticated). By default nothing.
  virtual void Authenticated() {}
  // Whether Ping is offered (sockets of the standard accept only).
  virtual bool CanPing() const = 0;
  virtual boost::asio::awaitable<Status> Ping(std::chrono::nanoseconds limit) = 0;
};

using Acceptor =
    std::function<Result<std::shared_ptr<WebSocketConn>>(net::ResponseWriter&, net::Request&)>;

// The standard accept: `subprotocol` echoed when offered, the same-host Origin check, no
// compression, `read_limit` bytes per message (a longer one closes with 1009), a queue of 128.
Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(net::ResponseWriter& w, net::Request& r,
                                                       std::string_view subprotocol,
                                                       std::size_t read_limit);

inline constexpr std::string_view kNodeSubprotocol = "brimoth-node-v1";
inline constexpr std::string_view kSessionSubprotocol = "brimoth-session-v1";
inline constexpr std::size_t kMaxFrameSize = 70000;

// ----- Traffic counts -----------------------------------------------------------------------

// Bytes carried per workspace and UTC hour, counted in memory and added to storage by Flush.
// Recording takes the map lock only to find a bucket; a Recorder caches its bucket per hour, so
// a connection's frames take no lock at all. Buckets are held by shared ownership, and only a
// bucket that nobody else holds is ever pruned, so no counted byte is lost.
class UsageCollector {
 public:
  explicit UsageCollector(Repository* repo, Clock& clock);
  ~UsageCollector();  // stops the flusher (with its last flush)
  UsageCollector(const UsageCollector&) = delete;
  UsageCollector& operator=(const UsageCollector&) = delete;

  struct Counters;

  void RecordUp(std::string_view workspace_id, std::int64_t n, Time at);
  void RecordDown(std::string_view workspace_id, std::int64_t n, Time at);

  // Writes what was counted since the last flush; a failed write goes back into memory. The
  // first error, or none. Concurrent flushes take each count once.
  Status Flush(const Context& ctx);

  // Starts the flusher: a Flush on every tick of the clock (interval 0 or below: 60 s), and one
  // more, limited to 5 s, once `ctx` ends. Returns at once; a second call does nothing.
  void Start(const Context& ctx, std::chrono::nanoseconds interval);

  // A connection's recorder: the bucket of the current hour is looked up once per hour.
  class Recorder {
   public:
    Recorder(UsageCollector* usage, std::string workspace_id)
        : usage_(usage), workspace_(std::move(workspace_id)) {}
    void Up(std::int64_t n, Time at);
    void Down(std::int64_t n, Time at);

   private:
    Counters* At(Time at);
    UsageCollector* usage_;
    std::string workspace_;
    Time hour_{};
    std::shared_ptr<Counters> bucket_;
  };

  // Buckets held in memory (for tests).
  std::size_t BucketCount() const;

  struct Impl;

 private:
  std::shared_ptr<Counters> getOrCreateBucket(std::string_view workspace_id, Time at);
  std::unique_ptr<Impl> impl_;
};

// ----- The relay ----------------------------------------------------------------------------

struct Config {
  std::shared_ptr<Repository> repository;
  std::shared_ptr<Authenticator> authenticator;
  Clock* clock = &SystemClock();  // null: the system clock; must outlive the relay
  std::string PublicRelayURL;
  std::string ExpectedOrigin;
  Logger logger;
  std::string LatestVersion;  // the build version when empty
  std::string MinVersion;
  std::string WarnVersion;
  std::vector<std::string> CentralAddrs;
  std::int64_t MaxNodeSessions = 0;           // 16 when not above 0
  std::int64_t MaxUserSessions = 0;           // 32 when not above 0
  std::chrono::nanoseconds UsageInterval{0};  // 60 s when not above 0
  Acceptor NodeAcceptor;
  Acceptor SessionAcceptor;
  // Threads of the storage executor, and calls that may wait for one.
  std::size_t ExecutorThreads = 8;
  std::size_t ExecutorQueue = 4096;
};

// The relay URL handed out with tickets when no public relay URL is set.
inline constexpr std::string_view kDefaultRelayURL = "wss://relay.brimoth.io";

struct NodeLocation {
  std::string NodeID;
  std::string RelayURL;
  bool Local = false;
};

class Relay;

class SingleLocator {
 public:
  SingleLocator(std::weak_ptr<Relay> relay, std::string relay_url)
      : relay_(std::move(relay)), relay_url_(std::move(relay_url)) {}
  Result<NodeLocation> LocateNode(const Context& ctx, std::string_view node_id) const;

 private:
  std::weak_ptr<Relay> relay_;
  std::string relay_url_;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Fails only without a repository (ErrMissingRepository). Starts nothing but the storage
  // executor's threads.
  static Result<std::shared_ptr<Relay>> New(Config cfg);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the traffic flusher with UsageInterval.
  void Start(const Context& ctx);
  UsageCollector& Usage();

  bool IsNodeConnected(std::string_view node_id) const;
  SingleLocator Locator();

  // Whether Close has begun: from then on every registration is refused.
  bool Closing() const;

  // Shutdown, once (later calls return at once); always Ok. Waits for the relay's tasks for as
  // long as `ctx` allows, but at least 2 s.
  Status Close(const Context& ctx);

  // Whether the operator has suspended a workspace; asked by every ticket, session open and
  // node authentication. Unset, no workspace is suspended. May be set at any time.
  using SuspendedQuery = std::function<bool(std::string_view workspace_id)>;
  void SetSuspendedQuery(SuspendedQuery query);
  // What the query set last says of the workspace; false while none is set.
  bool Suspended(std::string_view workspace_id) const;

  // Ends a suspended workspace's traffic: every session of it with RELAY_ERR node_offline, every
  // node connection of it with 1000 "node closing". Fails when one is still open afterwards, so
  // the caller tries again. Blocks for up to a few seconds: never call it on a socket's thread.
  Status CloseWorkspaceSessions(const Context& ctx, std::string_view workspace_id);

  // Sends every connected node of the workspace the stored entries it lacks; returns at once
  // once Close has begun. Failures of single nodes come back joined.
  Status UpdateHead(const Context& ctx, std::string_view workspace_id, std::string_view head,
                    std::int64_t seq);

  void HandleTicket(net::ResponseWriter& w, net::Request& r);
  void HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r);
  void HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r);

  struct State;
  // For the relay's own code and its tests.
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Relay(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brimoth::relay
