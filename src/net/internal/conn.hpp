// One HTTP/1.1 connection of the server (internal to src/net), a state machine on its socket's
// strand: it reads a request's header and parses it once whole (within the header caps and the
// header deadline), reads its body into the server's body budgets (cut at kMaxKeptBody), hands
// the request to the handler (on a worker, or on the strand for a handler that never blocks),
// writes the answer the handler buffered, and then reads the next request, or closes. A
// request whose framing cannot be trusted gets the server's own fixed answer, and the
// connection closes gracefully (its peer reads the answer instead of a reset). A handler may
// take the socket over (for a WebSocket); the connection then lets go of it with its place in
// the bounds. Every step runs from a completion on the strand; what throws in one closes this
// connection alone.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/ip.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/http.hpp"
#include "src/net/internal/bounds.hpp"
#include "src/net/internal/capped_body.hpp"
#include "src/net/internal/header_scan.hpp"
#include "src/net/internal/response_writer.hpp"
#include "src/net/internal/upgraded_conn.hpp"
#include "src/net/internal/worker_pool.hpp"
#include "src/net/server.hpp"

namespace brimoth::net::detail {

class Conn;

// State shared by the server, its connections and handlers still running on workers. It owns
// no connection and no I/O object, so a handler that outlives the server touches nothing freed.
// The per-request counters are atomics: a lock taken by every request on every thread is what
// a server with many workers would queue on. Only requests with a body take the bounds' lock,
// to hold their bytes in the budget.
struct Shared {
  // Takes the handler, never_blocks and trusted_proxies out of `o`.
  explicit Shared(ServerOptions& o);

  std::shared_ptr<const Handler> handler;
  std::function<bool(const Request&)> never_blocks;
  std::chrono::nanoseconds read_header_timeout;
  std::chrono::nanoseconds body_idle_timeout;
  std::chrono::nanoseconds body_timeout;
  std::chrono::nanoseconds write_timeout;
  std::size_t max_header_bytes;
  std::size_t max_header_fields;
  std::vector<IPPrefix> trusted_proxies;
  Logger logger;

  // Open connections and held body bytes, per address and in all.
  Bounds bounds;
  // The bounds, kept alive by the state they are part of.
  static std::shared_ptr<Bounds> BoundsOf(const std::shared_ptr<Shared>& s) {
    return {s, &s->bounds};
  }

  Mutex mu;
  CondVar cv;  // Shutdown waits on it for `active` to reach zero
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns BRIMOTH_GUARDED_BY(mu);
  std::atomic<std::size_t> active{0};  // connections with a request in progress
  std::atomic<bool> shutting_down{false};
  // Set when a drain gave up or the server is destroyed: requests still queued for a worker
  // are dropped with their connection instead of running against what is being closed.
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> running_handlers{0};

  // Cleared (exclusively) once the I/O threads have stopped; workers hold it shared while they
  // post back, so nothing is posted to an I/O context that no thread runs any more.
  SharedMutex io_mu;
  bool io_alive BRIMOTH_GUARDED_BY(io_mu) = true;

  // After a count a waiter looks at went down. The waiter sets shutting_down before it checks,
  // so a decrement that saw it unset is already visible to that check.
  void Changed() BRIMOTH_EXCLUDES(mu) {
    if (!shutting_down.load()) return;
    MutexLock lk(mu);
    cv.NotifyAll();
  }
};

// One request while its handler runs, owned jointly by the connection and the worker.
struct Exchange {
  Exchange() : writer(*this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The request's body goes with it.
  ~Exchange() {
    if (body_held != 0) shared->bounds.ReleaseBody(body_entry, body_held);
  }
  Request req;
  Writer writer;
  CancelFunc cancel;
  boost::beast::http::request_header<> header;  // kept for a WebSocket hand-over
  std::weak_ptr<Conn> conn;
  std::shared_ptr<Shared> shared;
  bool taken = false;
  bool on_io = false;  // the handler runs on the connection's own strand
  // The body bytes held in the server's budget for this request, and for which address.
  AddressEntry* body_entry = nullptr;
  std::size_t body_held = 0;
};

enum class ConnState { kWaiting, kActive, kClosed, kHandedOver };

// What a connection's deadline ends when it passes.
enum class Wait { kNone, kHeader, kBody, kWrite, kLinger };

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared, WorkerPool& pool,
       std::weak_ptr<IoCore> core, Slot slot);
  ~Conn();

  // On the strand, once accepted: the first request is awaited.
  void Start();

  // On the strand, when a drain begins. A connection still waiting for a body is closed; one
  // between requests or inside a header is closed unless its whole request has already arrived,
  // which is then served. Until its read has looked, it counts as busy, so the drain waits for
  // it. An answer being sent gets at most the drain's write limit to make progress.
  void DrainBegins();
  void ForceClose();

  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

  // On the strand, for a handler taking the connection.
  std::unique_ptr<Upgraded> HandOver(Exchange& ex);

  // On the strand, when the handler is done.
  void Finish(std::shared_ptr<Exchange> ex);

 private:
  using Clock = std::chrono::steady_clock;

  // Runs one step of the connection from a completion on its strand. What throws there (memory
  // running out, say) ends this connection alone; thrown on into the I/O thread's loop, it would
  // leave the connection without its next step and be taken for the server's own failure.
  template <class Fn>
  void Step(Fn&& fn) noexcept;

  void SetState(ConnState s);

  // One timer a connection, moved lazily: a later deadline only updates `deadline_`, and the
  // timer, when it fires early, waits again for what is left. Re-arming a kernel timer for
  // every request would cost more than many requests do.
  void SetDeadline(Wait what, Clock::time_point at);

  void OnTimer(std::uint64_t gen);

  // A body has to keep arriving, and to be whole in a bounded time; otherwise one client could
  // hold a connection (and what its body already fills) for as long as it likes.
  void MoveBodyDeadline();

  void BodyTimedOut();

  // Whether the peer acknowledged bytes since the last look: a slow reader does, though the
  // kernel, which wakes a writer only once much of its buffer is free, may take nothing from us
  // for longer than the write limit. A peer that takes nothing for the limit has answers
  // nobody reads, and is closed at the next look.
  bool Acknowledged();

  bool Readable();

  void WaitForRequest();
  void OnRequestRead(boost::system::error_code ec, std::size_t n);

  void ReadHeader();

  HeaderScan ScanHeader();

  // The trailer of a chunked body, which begins `at` bytes into `d` (where the last chunk's line
  // ends) and of which `size` bytes have arrived, looked at on from the last look when it
  // began at the same place.
  HeaderScan ScanTrailer(const char* d, std::size_t at, std::size_t size);

  // After the parser asked for more of a chunked body, what is left begins where the next
  // chunk's size line does (after the line end of the chunk before it): once that line is whole
  // and the parser still wants more, it is the last chunk's, and the trailer is arriving.
  HeaderScan ScanArrivingTrailer();

  // The parser calls this once a chunk's size line is whole; for the last chunk, only once the
  // whole trailer has arrived, and before it parses a field of it: the trailer is looked at
  // first, as a header is, and refused past the caps.
  void OnChunkHeader(std::uint64_t size, boost::beast::string_view extensions,
                     boost::system::error_code& ec);
  // The parser takes its chunk callback by reference.
  struct ChunkHeaderCallback {
    Conn* conn;
    void operator()(std::uint64_t size, boost::beast::string_view extensions,
                    boost::system::error_code& ec) {
      conn->OnChunkHeader(size, extensions, ec);
    }
  };

  // The header goes to the parser only once it is whole: parsed as it arrives, fields already
  // parsed would leave the buffer, and the parser's cap would then see only each read's share.
  void ParseHeader();

  void OnHeaderRead(boost::system::error_code ec, std::size_t n);

  void OnHeader(boost::system::error_code ec);

  // The body is parsed from what has arrived, then read on; what the parser keeps grows with
  // what came, never with what the header announced, and is held in the server's budget before
  // it is kept. Once more has come than is kept, the handler is given what it would get from
  // the whole body and answers; the rest is read after the answer, or not at all (see Finish).
  void ReadBody();
  void OnBodyRead(boost::system::error_code ec, std::size_t n);

  // More of the body came than is kept, and it is still being read for the handler.
  bool Cut() { return !discarding_ && parser_->get().body().truncated; }

  // After an answer to a body cut short: its rest is read and dropped, and the connection goes
  // on, unless more than kDiscardBound of it comes.
  void ReadRest();
  void RestRead();

  // Room in the budgets for what the next `arriving` bytes may add to the kept body (framing
  // included, so perhaps a little more) past its uncounted start, unless it is already held.
  // Null when there, else the name of the budget that has no room.
  const char* HoldBody(std::size_t arriving);

  void BodyRefused(const char* budget);

  // Lets go of a body being read, and of its place in the budgets.
  void DropBody();

  void Dispatch();

  static void Call(Shared& shared, Exchange& ex);

  // On the strand, for a handler that never blocks: its answer goes out at once.
  void RunHere(std::shared_ptr<Exchange> ex);

  // On a worker.
  static void RunHandler(std::shared_ptr<Exchange> ex);

  // How long a write may make no progress: write_timeout, and within a drain its limit.
  std::chrono::nanoseconds WriteLimit() const;

  // Sends out_; then the next request, or the close. Each write that moves some bytes moves
  // the deadline on; one that moves none for the write limit ends the connection.
  void Send(bool keep);

  void WriteSome(bool keep);
  void OnWritten(bool keep, boost::system::error_code ec, std::size_t n);

  // A fixed error answer, then close: the connection's framing is no longer trusted.
  void Reject(int status, std::string_view text);

  // Half-closes, then reads and discards for a short while before closing, so a client still
  // sending (say, an oversized header) reads our answer instead of a reset.
  void CloseGracefully();

  // At most kDiscardBound: past it the linger's end closes the socket, reading nothing more.
  void Drain();
  void OnDrained(boost::system::error_code ec, std::size_t n);

 public:
  void Close();

 private:
  Slot slot_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::shared_ptr<Shared> shared_;
  WorkerPool& pool_;
  std::weak_ptr<IoCore> core_;
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<Conn> hold_;
  ConnState state_ = ConnState::kWaiting;
  std::string remote_addr_, peer_ip_;
  std::string out_;  // the answer being sent
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool first_ = true;
  bool reading_header_ = false;
  bool reading_body_ = false;
  bool writing_ = false;
  std::size_t sent_ = 0;  // of out_
  HeaderScanner scan_;    // the look at the header or trailer so far
  // The header's bytes and lines, which a trailer's count on from; where in buffer_ the trailer
  // being looked at begins.
  static constexpr std::size_t kNoTrailer = std::numeric_limits<std::size_t>::max();
  std::size_t header_bytes_ = 0, header_field_lines_ = 0, trailer_at_ = kNoTrailer;
  ChunkHeaderCallback chunk_header_{this};
  std::size_t body_held_ = 0;  // bytes of the body being read, held in the budgets
  Clock::time_point body_end_{};
  // The deadline and what it ends; the timer's own expiry, which may be earlier.
  Wait wait_ = Wait::kNone;
  Clock::time_point deadline_{};
  Clock::time_point timer_at_{};
  bool timer_pending_ = false;
  std::uint64_t timer_gen_ = 0;
  // The rest of a body cut short: left to read after the answer, being read, and how much.
  bool body_rest_ = false;
  bool discarding_ = false;
  std::size_t discarded_ = 0;
  std::size_t lingered_ = 0;  // read and dropped after the last answer
  // Bytes handed to the kernel in all, and of them the peer had acknowledged at the last look.
  std::uint64_t written_ = 0, acked_ = 0;
  char drain_[4096];
};

}  // namespace brimoth::net::detail
