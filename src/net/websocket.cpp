#include "src/net/websocket.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "src/base/thread_annotations.hpp"
#include "src/net/internal/ordered_socket.hpp"
#include "src/net/internal/text.hpp"
#include "src/net/internal/upgraded_conn.hpp"

namespace brimoth::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using detail::EqualsFold;
using detail::HasToken;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using IoStrand = asio::strand<asio::io_context::executor_type>;

namespace {

// The host[:port] of an Origin value such as "https://example.test:8443" (any user part
// dropped), "" when it names none ("null").
std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

void Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

// Once the server that handed the connection over is destroyed, no thread runs its I/O:
// anything posted then would never complete, so blocking calls would wait forever and the
// posted work would keep the connection (and the I/O contexts) alive for good.
inline const Error ErrServerStopped =
    Error::Wrap("websocket: the server has stopped", ErrWebSocketClosed);

bool Stopped(const detail::IoCore& core) {
  return std::all_of(core.contexts.begin(), core.contexts.end(),
                     [](const auto& io) { return io->stopped(); });
}

template <class T>
T WaitFor(const detail::IoCore& core, std::future<T>& f) {
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (Stopped(core)) return T(Fail(ErrServerStopped));
  }
  return f.get();
}

Error FromCode(const error_code& ec) {
  if (ec == websocket::error::closed) return ErrWebSocketClosed;
  return Error::Wrap("websocket: " + ec.message(), ErrWebSocketClosed);
}

std::size_t PartsSize(const WebSocketParts& p) {
  return p.head.size() + p.body.size() - std::min(p.offset, p.body.size());
}

// A read buffer larger than this is given back after its message, so an idle connection
// that once received a large message costs a few KiB again.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;

// A batch of queued messages written in one call: three pieces each stay within the 64 that
// one system call takes, and the bytes bound what a batch holds back from the queue's budget.
constexpr std::size_t kBatchMessages = 21;
constexpr std::size_t kBatchBytes = 256 * 1024;

// While a sender waits for room, a write the kernel holds back is tried again this often: the
// kernel takes bytes whenever its buffer has room, but wakes the writer only once a large part
// of it is free, which may leave a reader that keeps up looking stalled for a second.
constexpr std::chrono::milliseconds kNudgePeriod{10};

// How long a peer whose queue is full may show no progress before a sender that waits for room
// gives up. TCP holds a zero receive window until a sixteenth of the peer's buffer (which grows
// to megabytes) or a whole segment is free again, so a browser that reads a 60 KB frame every
// 80 ms lets the kernel take nothing for up to half a second at a time.
constexpr std::chrono::seconds kPeerStall{1};

// The header of one whole, unmasked frame (a server's) of `size` payload bytes, into `h`; its
// length. Messages are never fragmented and never compressed.
constexpr std::size_t kMaxFrameHeader = 10;
std::size_t FrameHeader(std::array<unsigned char, kMaxFrameHeader>& h, bool binary,
                        std::uint64_t size) {
  h[0] = static_cast<unsigned char>(0x80 | (binary ? 0x2 : 0x1));  // FIN, binary or text
  if (size < 126) {
    h[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    h[1] = 126;
    h[2] = static_cast<unsigned char>(size >> 8);
    h[3] = static_cast<unsigned char>(size);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(detail::UpgradedConn& up, const WebSocketOptions& o)
      : core(up.core),
        place(std::move(up.place)),
        ws(std::move(up.socket)),
        capacity(std::max<std::size_t>(1, o.queue_capacity)),
        byte_budget(o.queue_bytes),
        write_timeout(o.write_timeout),
        write_timer(ws.get_executor()),
        end_timer(ws.get_executor()),
        nudge_timer(ws.get_executor()) {
    homes.push_back(std::make_unique<const HomeStrand>(ws.get_executor()));
    home.store(homes.back().get(), std::memory_order_release);
  }

  ~Impl() {
    if (handed_id != 0) core->RemoveHandedOver(handed_id);
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  enum class Phase { kHandshake, kOpen, kClosing, kDead };

  struct Direct {
    enum Kind { kMessage, kPing, kClose } kind;
    std::string data;
    bool binary = false;
    int code = 0;
    nanoseconds deadline{};
    Callback done;
    std::uint64_t code_seq = 0;  // a ping's number
  };
  struct Queued {
    WebSocketParts parts;
    bool binary = false;
    Callback written;
    std::size_t Size() const { return PartsSize(parts); }
    // Its frame header, built when it is written.
    std::array<unsigned char, kMaxFrameHeader> frame{};
  };
  // A close that waits for the queue: what it writes once the queue is empty.
  struct Ending {
    std::string last;
    bool binary = false;
    int code = 0;
    std::string reason;
    Callback done;
    std::chrono::steady_clock::time_point deadline;
  };
  // A sender waiting for a slot.
  struct Waiter {
    Queued msg;
    Callback queued;
    std::optional<asio::steady_timer> timer;
  };
  struct PingWait {
    Callback done;
    std::optional<asio::steady_timer> timer;
    std::uint64_t seq = 0;  // its payload
  };

  // Everything below runs on the strand.

  void Start(std::shared_ptr<beast::http::request<beast::http::empty_body>> req,
             nanoseconds deadline) {
    writing = true;
    Arm(deadline);
    ws.async_accept(*req, [self = shared_from_this(), req](error_code ec) {
      self->Disarm();
      self->writing = false;
      if (ec) {
        self->MarkDead(self->timed_out ? ErrWebSocketWriteTimeout
                                       : Error::Wrap("websocket: handshake", FromCode(ec)));
        return;
      }
      if (self->phase == Phase::kHandshake) self->phase = Phase::kOpen;
      if (self->deferred_move) {
        auto [to, done] = std::move(*self->deferred_move);
        self->deferred_move.reset();
        const bool idle = self->Idle();
        self->DoMoveTo(std::move(to), std::move(done));
        // The state is the new strand's now; what was asked meanwhile (nothing) needs no pump.
        if (idle) return;
      }
      if (self->deferred_read) {
        auto done = std::move(self->deferred_read);
        self->deferred_read = nullptr;
        self->DoRead(std::move(done));
      }
      self->Pump();
    });
  }

  // One lazy deadline for the write in progress: the timer is set only when a write's deadline
  // comes before the one it already waits for, and when it fires for a write that has ended
  // meanwhile it waits again for the current one, or not at all. Writes one after another thus
  // cost no timer call each (the kernel timer was set and cancelled around every write).
  void Arm(nanoseconds deadline) {
    timed_out = false;
    write_deadline = Steady::now() + deadline;
    if (write_deadline < timer_at) StartTimer(write_deadline);
  }
  void Disarm() { write_deadline = Steady::time_point::max(); }
  void StartTimer(Steady::time_point at) {
    timer_at = at;
    const std::uint64_t gen = ++timer_gen;
    write_timer.expires_at(at);  // a wait already set ends with operation_aborted
    write_timer.async_wait([self = shared_from_this(), gen, from = HomeAt()](error_code ec) {
      // A wait of the strand the socket has left ends there: the state is no longer its own.
      if (self->HomeAt() != from) return;
      if (gen != self->timer_gen) return;  // set again, or stopped
      self->timer_at = Steady::time_point::max();
      if (ec || self->phase == Phase::kDead) return;
      if (self->write_deadline == Steady::time_point::max()) return;  // idle until a write
      if (Steady::now() < self->write_deadline) return self->StartTimer(self->write_deadline);
      self->timed_out = true;
      self->CloseSocket();
    });
  }
  void StopTimer() {
    ++timer_gen;
    timer_at = Steady::time_point::max();
    write_timer.cancel();
  }

  void CloseSocket() {
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  // The connection is over: the socket is closed and everything still pending fails with
  // `err`. Callbacks run after the state is settled, since they may start new operations.
  void MarkDead(const Error& err) {
    if (phase == Phase::kDead) return;
    phase = Phase::kDead;
    CloseSocket();
    place.reset();  // the socket no longer counts in the server's bounds
    Disarm();
    StopTimer();
    end_timer.cancel();
    nudge_timer.cancel();
    std::optional<Ending> end = std::move(ending);
    ending.reset();
    queued_bytes = 0;
    auto directs = std::move(direct);
    auto queue = std::move(queued);
    auto waits = std::move(waiters);
    auto pingsLeft = std::move(pings);
    direct.clear();
    queued.clear();
    waiters.clear();
    pings.clear();
    if (deferred_read) {
      auto r = std::move(deferred_read);
      deferred_read = nullptr;
      r(Fail(err));
    }
    if (deferred_move) {
      auto move = std::move(*deferred_move);
      deferred_move.reset();
      move.second(Fail(err));
    }
    FailUnwritten(directs, queue, waits, err);
    for (auto& p : pingsLeft) {
      if (p->timer) p->timer->cancel();
      if (p->done) p->done(Fail(err));
    }
    if (end && end->done) end->done(Fail(err));
  }

  // Starts the next write when none runs: direct writes first, then the queue.
  void Pump() {
    if (writing || phase == Phase::kDead || phase == Phase::kHandshake) return;
    // After a close frame no data frame may follow: the stream has answered the peer's close,
    // or closed for a fault of the peer's, and what is left goes unsent.
    if (peer_closed || ws.next_layer().CloseGiven()) return StopAfterClose();
    if (!direct.empty()) {
      Direct op = std::move(direct.front());
      direct.pop_front();
      StartDirect(std::move(op));
      return;
    }
    if (queued.empty()) {
      if (ending) FinishEnding();
      return;
    }
    // Open, or closing after the queue (a plain close empties the queue first). What is queued
    // goes out together, framed here, in one gather write: a busy socket (a node's, carrying
    // many sessions) then pays one system call for several messages. Each message stays in the
    // queue's byte count until the kernel has taken its last byte.
    std::size_t bytes = 0;
    while (!queued.empty() && inflight.size() < kBatchMessages &&
           (inflight.empty() || bytes + queued.front().Size() <= kBatchBytes)) {
      bytes += queued.front().Size();
      inflight.push_back(std::move(queued.front()));
      queued.pop_front();
    }
    AdmitWaiters();
    pieces.clear();
    inflight_ends.clear();
    inflight_taken = 0;
    std::size_t end = 0;
    for (Queued& m : inflight) {
      const auto& p = m.parts;
      const std::size_t from = std::min(p.offset, p.body.size());
      const std::size_t header = FrameHeader(m.frame, m.binary, m.Size());
      pieces.emplace_back(m.frame.data(), header);
      if (!p.head.empty()) pieces.emplace_back(p.head.data(), p.head.size());
      if (from < p.body.size()) pieces.emplace_back(p.body.data() + from, p.body.size() - from);
      end += header + m.Size();
      inflight_ends.push_back(end);
    }
    writing = true;
    Arm(write_timeout);
    auto self = shared_from_this();
    ws.next_layer().WriteTracked(
        detail::BufferSpan{pieces.data(), pieces.size()}, self,
        [raw = this](std::size_t taken) { raw->Taken(taken); },
        [self](error_code ec) {
          // Their callbacks run after the next write has started.
          std::vector<Callback> written = std::move(self->spare_callbacks);
          written.clear();
          for (Queued& m : self->inflight) {
            if (m.written) written.push_back(std::move(m.written));
          }
          if (!ec) self->Taken(self->inflight_ends.empty() ? 0 : self->inflight_ends.back());
          self->inflight.clear();
          self->WriteEnded(ec, written);
          written.clear();
          self->spare_callbacks = std::move(written);  // its room, for the next batch
        });
  }

  // The kernel has taken the first `taken` bytes of the batch in flight: the messages it holds
  // whole leave the queue's byte count, and senders waiting for room may take it.
  void Taken(std::size_t taken) {
    last_taken = Steady::now();
    bool freed = false;
    while (inflight_taken < inflight.size() && inflight_ends[inflight_taken] <= taken) {
      queued_bytes -= std::min(queued_bytes, inflight[inflight_taken].Size());
      ++inflight_taken;
      freed = true;
    }
    if (freed) AdmitWaiters();
  }

  // The stream has written, or is about to write, a close frame that this side did not ask
  // for: nothing more is admitted, and what was not yet written fails.
  void StopAfterClose() {
    if (phase == Phase::kOpen) phase = Phase::kClosing;
    auto queue = std::move(queued);
    auto waits = std::move(waiters);
    auto directs = std::move(direct);
    queued.clear();
    waiters.clear();
    direct.clear();
    // What the batch in flight holds stays counted until it ends.
    queued_bytes = 0;
    for (std::size_t i = inflight_taken; i < inflight.size(); ++i) {
      queued_bytes += inflight[i].Size();
    }
    FailUnwritten(directs, queue, waits, ErrWebSocketClosed);
  }

  // Tells the writers of what was taken out of the lists, unwritten, that it failed.
  static void FailUnwritten(std::deque<Direct>& directs, std::deque<Queued>& queue,
                            std::vector<std::shared_ptr<Waiter>>& waits, const Error& err) {
    for (auto& d : directs) {
      if (d.done) d.done(Fail(err));
    }
    for (auto& q : queue) {
      if (q.written) q.written(Fail(err));
    }
    for (auto& w : waits) {
      if (w->timer) w->timer->cancel();
      if (w->queued) w->queued(Fail(err));
    }
  }

  // Inside the read that brought the peer's close: what waits fails once the read has returned.
  void OnPeerClose() {
    peer_closed = true;
    if (phase == Phase::kOpen) phase = Phase::kClosing;
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      if (self->phase != Phase::kDead) self->StopAfterClose();
    });
  }

  // While senders wait for room, the write the kernel holds back is tried again now and then.
  void StartNudging() {
    if (nudging) return;
    nudging = true;
    nudge_timer.expires_after(kNudgePeriod);
    nudge_timer.async_wait([self = shared_from_this(), from = HomeAt()](error_code ec) {
      // A wait of the strand the socket has left ends there: the state is no longer its own.
      if (self->HomeAt() != from) return;
      self->nudging = false;
      if (ec || self->phase == Phase::kDead || self->waiters.empty()) return;
      self->ws.next_layer().Nudge();
      if (!self->waiters.empty()) self->StartNudging();
    });
  }

  // The end of a write (a batch, or a direct write): the next write starts, then each of `done`
  // runs in order; a failed write leaves the socket dead and fails them all.
  void WriteEnded(error_code ec, std::span<Callback> done) {
    Disarm();
    writing = false;
    if (ec) {
      Error err = timed_out ? ErrWebSocketWriteTimeout : FromCode(ec);
      MarkDead(err);
      for (auto& cb : done) {
        if (cb) cb(Fail(err));
      }
      return;
    }
    Pump();
    for (auto& cb : done) {
      if (cb) cb(Ok());
    }
  }

  void StartDirect(Direct op) {
    writing = true;
    Arm(op.deadline);
    auto after = [self = shared_from_this(), done = std::move(op.done)](error_code ec) mutable {
      self->WriteEnded(ec, std::span<Callback>(&done, 1));
    };
    switch (op.kind) {
      case Direct::kMessage: {
        // The bytes stay with the handler until the write ends; the buffer list is copied.
        struct Framed {
          std::array<unsigned char, kMaxFrameHeader> frame;
          std::string data;
        };
        auto m = std::make_shared<Framed>();
        m->data = std::move(op.data);
        const std::array<asio::const_buffer, 2> framed{
            asio::buffer(m->frame.data(), FrameHeader(m->frame, op.binary, m->data.size())),
            asio::buffer(m->data)};
        ws.next_layer().async_write_some(
            framed,
            [after = std::move(after), m](error_code ec, std::size_t) mutable { after(ec); });
        break;
      }
      case Direct::kPing: {
        // The payload is the ping's number, which the peer's pong echoes.
        std::array<char, 8> seq{};
        for (int i = 0; i < 8; ++i) seq[i] = static_cast<char>(op.code_seq >> (56 - 8 * i));
        ws.async_ping(websocket::ping_data(seq.data(), seq.size()), std::move(after));
        break;
      }
      case Direct::kClose: {
        close_started = true;
        websocket::close_reason cr;
        cr.code = static_cast<std::uint16_t>(op.code);
        cr.reason = op.data.substr(0, 123);
        ws.async_close(
            cr, [self = shared_from_this(), after = std::move(after)](error_code ec) mutable {
              after(ec);
              // The closing handshake is over either way.
              self->MarkDead(ErrWebSocketClosed);
            });
        break;
      }
    }
  }

  // Whether a message of `size` bytes may join the queue: a slot is free and the bytes fit the
  // budget, or the queue is empty (a message over the budget is taken alone).
  bool Fits(std::size_t size) const {
    if (queued.size() >= capacity) return false;
    return queued.empty() || byte_budget == 0 || queued_bytes + size <= byte_budget;
  }

  // Whether a send of `size` bytes takes a slot at once: nobody waits before it and it fits.
  bool AdmitsNow(std::size_t size) const { return waiters.empty() && Fits(size); }

  void Push(Queued msg) {
    queued_bytes += msg.Size();
    queued.push_back(std::move(msg));
  }

  // Room came free: the longest-waiting senders take it, in order.
  void AdmitWaiters() {
    while (!waiters.empty() && Fits(waiters.front()->msg.Size())) {
      auto w = std::move(waiters.front());
      waiters.erase(waiters.begin());
      if (w->timer) w->timer->cancel();
      Push(std::move(w->msg));
      // Not run inline: we are in the middle of starting a write.
      asio::post(ws.get_executor(), [cb = std::move(w->queued)] {
        if (cb) cb(Ok());
      });
    }
  }

  // The queue of a close after it is written out: the last message, then the closing handshake,
  // in what is left of the close's time.
  void FinishEnding() {
    Ending e = std::move(*ending);
    ending.reset();
    auto left =
        std::chrono::duration_cast<nanoseconds>(e.deadline - std::chrono::steady_clock::now());
    left = std::max(left, nanoseconds(1));
    if (!e.last.empty()) {
      direct.push_back(Direct{Direct::kMessage, std::move(e.last), e.binary, 0, left, {}});
    }
    direct.push_back(
        Direct{Direct::kClose, std::move(e.reason), false, e.code, left, std::move(e.done)});
    Pump();
  }

  void DoEnd(Ending e, nanoseconds limit) {
    // After the peer's close the stream's own closing handshake runs, which ends the socket;
    // this close only bounds it, so that a peer that never ends its side holds nothing longer.
    const bool bounding = peer_closed && !ending && phase != Phase::kDead;
    if (!bounding && (phase == Phase::kDead || phase == Phase::kClosing)) {
      if (e.done) e.done(Fail(ErrWebSocketClosed));
      return;
    }
    // What is queued is written first; nothing is admitted after it, so senders still waiting
    // for a slot were never accepted and fail.
    phase = Phase::kClosing;
    auto waits = std::move(waiters);
    waiters.clear();
    e.deadline = std::chrono::steady_clock::now() + limit;
    ending = std::move(e);
    end_timer.expires_at(ending->deadline);
    end_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->timed_out = true;
      self->MarkDead(ErrWebSocketWriteTimeout);
    });
    Pump();
    for (auto& w : waits) {
      if (w->timer) w->timer->cancel();
      if (w->queued) w->queued(Fail(ErrWebSocketClosed));
    }
  }

  void DoSend(WebSocketParts data, bool binary, nanoseconds wait, Callback queuedCb,
              Callback written) {
    if (phase == Phase::kDead || phase == Phase::kClosing) {
      if (queuedCb) queuedCb(Fail(ErrWebSocketClosed));
      return;
    }
    Queued msg{std::move(data), binary, std::move(written)};
    if (AdmitsNow(msg.Size())) {
      Push(std::move(msg));
      Pump();
      if (queuedCb) queuedCb(Ok());
      return;
    }
    if (wait <= nanoseconds::zero()) {
      if (queuedCb) queuedCb(Fail(ErrWebSocketQueueFull));
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->msg = std::move(msg);
    w->queued = std::move(queuedCb);
    w->timer.emplace(ws.get_executor());
    waiters.push_back(w);
    if (writing) StartNudging();
    AwaitRoom(w, Steady::now() + wait);
  }

  // A waiting sender fails at `until`, unless the kernel has taken bytes of this socket within
  // the last kPeerStall: then the peer still reads, and the sender waits on.
  void AwaitRoom(const std::shared_ptr<Waiter>& w, Steady::time_point until) {
    w->timer->expires_at(until);
    w->timer->async_wait(
        [self = shared_from_this(), weak = std::weak_ptr<Waiter>(w)](error_code ec) {
          auto waiter = weak.lock();
          if (ec || !waiter) return;
          auto it = std::find(self->waiters.begin(), self->waiters.end(), waiter);
          if (it == self->waiters.end()) return;  // admitted meanwhile
          if (self->phase != Phase::kDead && Steady::now() < self->last_taken + kPeerStall) {
            return self->AwaitRoom(waiter, self->last_taken + kPeerStall);
          }
          self->waiters.erase(it);
          if (waiter->queued) waiter->queued(Fail(ErrWebSocketQueueFull));
        });
  }

  void DoDirect(Direct op) {
    if (op.kind == Direct::kClose && peer_closed && phase != Phase::kDead) {
      return DoEnd(Ending{{}, false, op.code, std::move(op.data), std::move(op.done), {}},
                   op.deadline);
    }
    if (phase == Phase::kDead || phase == Phase::kClosing) {
      if (op.done) op.done(Fail(ErrWebSocketClosed));
      return;
    }
    if (op.kind == Direct::kClose) {
      // Nothing queued after the close is written; what is queued now goes unsent.
      phase = Phase::kClosing;
      auto queue = std::move(queued);
      auto waits = std::move(waiters);
      queued.clear();
      queued_bytes = 0;
      waiters.clear();
      direct.push_back(std::move(op));
      Pump();
      for (auto& q : queue) {
        if (q.written) q.written(Fail(ErrWebSocketClosed));
      }
      for (auto& w : waits) {
        if (w->timer) w->timer->cancel();
        if (w->queued) w->queued(Fail(ErrWebSocketClosed));
      }
      return;
    }
    direct.push_back(std::move(op));
    Pump();
  }

  void DoPing(nanoseconds limit, Callback done) {
    if (phase == Phase::kDead || phase == Phase::kClosing) {
      if (done) done(Fail(ErrWebSocketClosed));
      return;
    }
    auto p = std::make_shared<PingWait>();
    p->done = std::move(done);
    p->seq = ++ping_seq;
    p->timer.emplace(ws.get_executor());
    p->timer->expires_after(limit);
    pings.push_back(p);
    p->timer->async_wait(
        [self = shared_from_this(), weak = std::weak_ptr<PingWait>(p)](error_code ec) {
          auto wait = weak.lock();
          if (ec || !wait) return;
          auto it = std::find(self->pings.begin(), self->pings.end(), wait);
          if (it == self->pings.end()) return;
          self->pings.erase(it);
          if (wait->done) wait->done(Fail(ErrWebSocketPingTimeout));
        });
    // The ping frame's write shares the limit; a missed one closes the socket as any write.
    DoDirect(Direct{Direct::kPing, {}, false, 0, limit, {}, p->seq});
  }

  // A pong answers the ping whose number it echoes, and every ping sent before that one (the
  // peer read them first); any other pong answers none.
  void OnPong(std::string_view payload) {
    if (payload.size() != 8) return;
    std::uint64_t seq = 0;
    for (char c : payload) seq = (seq << 8) | static_cast<unsigned char>(c);
    auto it =
        std::find_if(pings.begin(), pings.end(), [&](const auto& p) { return p->seq == seq; });
    if (it == pings.end()) return;
    std::vector<std::shared_ptr<PingWait>> answered(pings.begin(), std::next(it));
    pings.erase(pings.begin(), std::next(it));
    for (auto& p : answered) {
      if (p->timer) p->timer->cancel();
      if (p->done) p->done(Ok());
    }
  }

  void DoRead(std::function<void(Result<WebSocketMessage>)> done) {
    if (auto refused = ReadRefused()) {
      done(Fail(*refused));
      return;
    }
    if (phase == Phase::kHandshake) {
      deferred_read = std::move(done);
      return;
    }
    reading = true;
    ws.async_read(rbuf, [self = shared_from_this(), done = std::move(done)](
                            error_code ec, std::size_t) mutable { done(self->ReadDone(ec)); });
  }

  // The end of a read: the message, or the error that ended the connection.
  Result<WebSocketMessage> ReadDone(error_code ec) {
    reading = false;
    if (ec) {
      if (ec == websocket::error::closed) {
        MutexLock lk(close_mu);
        close_code = ws.reason().code;
        close_reason = std::string(ws.reason().reason.c_str());
      }
      Error err = FromCode(ec);
      // Our own closing handshake reads the peer's answer through this read; the close
      // operation ends the connection itself.
      if (!(ec == websocket::error::closed && close_started)) MarkDead(err);
      return Fail(err);
    }
    WebSocketMessage m{beast::buffers_to_string(rbuf.data()), ws.got_binary()};
    rbuf.consume(rbuf.size());
    if (rbuf.capacity() > kKeptReadBuffer) rbuf.shrink_to_fit();
    return m;
  }

  // Whether a read may start now: the error when not.
  std::optional<Error> ReadRefused() const {
    if (phase == Phase::kDead) return ErrWebSocketClosed;
    if (reading || deferred_read) return Error::New("websocket: a read is already in progress");
    return std::nullopt;
  }

  // The strand the socket is on now; it changes only in MoveTo, and every strand it was ever
  // on is kept until the end, so a reader on any thread may hold the one it loaded.
  struct HomeStrand {
    explicit HomeStrand(asio::any_io_executor e)
        : ex(std::move(e)), strand(ex.target<IoStrand>()) {}
    const asio::any_io_executor ex;
    const IoStrand* const strand;  // into `ex`; null for an executor of another kind
  };
  const HomeStrand* HomeAt() const { return home.load(std::memory_order_acquire); }
  const asio::any_io_executor& Home() const { return HomeAt()->ex; }
  // Whether the caller runs on the socket's strand.
  bool OnHome() const {
    const IoStrand* strand = HomeAt()->strand;
    return strand != nullptr && strand->running_in_this_thread();
  }

  // Runs `fn` on the strand: at once when already there. Work that reaches a strand the socket
  // has left meanwhile follows it to the new one.
  template <class Fn>
  void OnStrand(Fn fn) {
    const HomeStrand* at = HomeAt();
    asio::dispatch(at->ex, [self = shared_from_this(), at, fn = std::move(fn)]() mutable {
      if (self->HomeAt() != at) return self->OnStrand(std::move(fn));
      fn();
    });
  }

  // On the strand: moves the socket to the strand `to` of the same server's I/O threads, only
  // while nothing is pending on it (see WebSocket::AsyncMoveTo).
  // Whether nothing is pending: no read, write, ping, close or queued message.
  bool Idle() const {
    return !writing && !reading && !deferred_read && direct.empty() && queued.empty() &&
           waiters.empty() && pings.empty() && !ending && !ws.next_layer().Busy();
  }

  void DoMoveTo(asio::any_io_executor to, Callback done) {
    // A move asked for while the handshake runs waits for its end.
    if (phase == Phase::kHandshake && !deferred_move && !deferred_read && queued.empty()) {
      deferred_move.emplace(std::move(to), std::move(done));
      return;
    }
    if (phase != Phase::kOpen || !Idle()) return done(Fail(ErrWebSocketBusy));
    const auto& ctx = asio::query(to, asio::execution::context);
    const bool ours = std::any_of(core->contexts.begin(), core->contexts.end(),
                                  [&](const auto& io) { return &ctx == io.get(); });
    if (!ours || to.target<IoStrand>() == nullptr) {
      return done(Fail(Error::New("websocket: not a strand of the server's I/O threads")));
    }
    if (to == Home()) return done(Ok());
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws);
    const auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return done(Fail(FromCode(ec)));
    // A wait still set on the old strand ends there and finds the socket gone from it.
    StopTimer();
    const auto fd = sock.release(ec);
    if (ec) {
      MarkDead(FromCode(ec));
      return done(Fail(FromCode(ec)));
    }
    asio::ip::tcp::socket moved(to);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      MarkDead(FromCode(ec));
      return done(Fail(FromCode(ec)));
    }
    // Bytes already read past the last message stay in the stream's buffer, the rest in the
    // kernel's: nothing the peer sent is lost.
    sock = std::move(moved);
    write_timer = asio::steady_timer(to);
    end_timer = asio::steady_timer(to);
    nudge_timer = asio::steady_timer(to);
    nudging = false;
    homes.push_back(std::make_unique<const HomeStrand>(to));
    home.store(homes.back().get(), std::memory_order_release);
    asio::post(to, [done = std::move(done)] { done(Ok()); });
  }

  std::shared_ptr<detail::IoCore> core;  // first: the socket must go before its context
  // The socket's place in the server's connection bounds, held while it is open.
  std::unique_ptr<detail::ConnPlace> place;
  // Written on the strand (MoveTo), read anywhere; see Home().
  std::vector<std::unique_ptr<const HomeStrand>> homes;
  std::atomic<const HomeStrand*> home{nullptr};
  websocket::stream<detail::OrderedSocket> ws;
  beast::flat_buffer rbuf;
  std::string subprotocol;
  std::uint64_t handed_id = 0;
  const std::size_t capacity;
  const std::size_t byte_budget;
  const nanoseconds write_timeout;

  Phase phase = Phase::kHandshake;
  bool writing = false;
  bool reading = false;
  bool timed_out = false;
  std::uint64_t timer_gen = 0;
  asio::steady_timer write_timer;
  Steady::time_point write_deadline = Steady::time_point::max();  // of the write in progress
  Steady::time_point timer_at = Steady::time_point::max();        // when write_timer fires
  std::deque<Direct> direct;
  std::deque<Queued> queued;
  // Of the messages in `queued`, and of those in `inflight` the kernel has not taken whole.
  std::size_t queued_bytes = 0;
  std::optional<Ending> ending;  // a close waiting for the queue
  asio::steady_timer end_timer;  // its limit
  std::vector<Queued> inflight;  // the queued messages being written: their bytes stay put
  std::vector<std::size_t> inflight_ends;  // where each ends in the batch's bytes
  std::size_t inflight_taken = 0;          // how many the kernel has taken whole
  asio::steady_timer nudge_timer;          // see StartNudging
  bool nudging = false;
  bool close_started = false;              // this side's closing handshake has begun
  bool peer_closed = false;                // the peer's close frame was read
  Steady::time_point last_taken{};         // when the kernel last took bytes of a batch
  std::uint64_t ping_seq = 0;              // the last ping's number
  std::vector<asio::const_buffer> pieces;  // of the write in progress, into `inflight`
  std::vector<Callback> spare_callbacks;   // room kept for the next batch's callbacks
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<std::shared_ptr<PingWait>> pings;
  std::function<void(Result<WebSocketMessage>)> deferred_read;
  std::optional<std::pair<asio::any_io_executor, Callback>> deferred_move;

  mutable Mutex close_mu;
  int close_code BRIMOTH_GUARDED_BY(close_mu) = 0;
  std::string close_reason BRIMOTH_GUARDED_BY(close_mu);
};

Result<std::shared_ptr<WebSocket>> WebSocket::Accept(ResponseWriter& w, const Request& r,
                                                     const WebSocketOptions& options) {
  if (r.method != "GET" || !HasToken(r.headers.Get("Connection"), "upgrade") ||
      !EqualsFold(r.headers.Get("Upgrade"), "websocket")) {
    Refuse(w, 400, "not a websocket upgrade");
    return Fail(Error::New("websocket: not an upgrade request"));
  }
  if (options.same_origin) {
    if (auto origin = r.headers.Find("Origin")) {
      if (!EqualsFold(OriginHost(*origin), r.host)) {
        Refuse(w, 403, "origin not allowed");
        return Fail(Error::New("websocket: origin " + std::string(*origin) + " not allowed"));
      }
    }
  }
  bool offered = false;
  if (!options.subprotocol.empty()) {
    for (auto v : r.headers.Values("Sec-WebSocket-Protocol")) {
      if (HasToken(v, options.subprotocol)) offered = true;
    }
  }
  std::unique_ptr<Upgraded> taken = w.TakeConnection();
  auto* up = dynamic_cast<detail::UpgradedConn*>(taken.get());
  if (up == nullptr) {
    Refuse(w, 500, "connection cannot be upgraded");
    return Fail(Error::New("websocket: connection cannot be taken over"));
  }
  try {
    auto impl = std::make_shared<Impl>(*up, options);
    auto req =
        std::make_shared<beast::http::request<beast::http::empty_body>>(std::move(up->request));
    taken.reset();
    // Deadlines are ours, per write; the library's idle time-out and keep-alive pings are off.
    impl->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
    impl->ws.read_message_max(options.read_limit);
    // Whole messages in one frame: fragmenting cost about 4x at 64 KiB.
    impl->ws.auto_fragment(false);
    impl->ws.control_callback(
        [raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) raw->OnPong({payload.data(), payload.size()});
          // The stream answers the peer's close behind the write in progress: nothing may
          // start after it.
          if (kind == websocket::frame_type::close) raw->OnPeerClose();
        });
    if (offered) {
      impl->subprotocol = options.subprotocol;
      impl->ws.set_option(websocket::stream_base::decorator(
          [proto = options.subprotocol](websocket::response_type& res) {
            res.set(beast::http::field::sec_websocket_protocol, proto);
          }));
    }
    if (Stopped(*impl->core)) return Fail(ErrServerStopped);
    impl->handed_id = impl->core->AddHandedOver([weak = std::weak_ptr<Impl>(impl)] {
      if (auto self = weak.lock()) {
        self->OnStrand([self] { self->MarkDead(ErrWebSocketClosed); });
      }
    });
    asio::post(impl->ws.get_executor(),
               [impl, req, deadline = options.handshake_timeout] { impl->Start(req, deadline); });
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("websocket: accept: ") + e.what()));
  }
}

WebSocket::~WebSocket() { Abort(); }

void WebSocket::Authenticated() {
  // At once, so that a drain beginning meanwhile leaves the socket open.
  if (impl_->handed_id != 0) impl_->core->MarkAuthenticated(impl_->handed_id);
  if (!impl_->OnHome() && Stopped(*impl_->core)) return;  // the place goes with the socket
  impl_->OnStrand([self = impl_] {
    if (self->place) self->place->LeaveAddressBound();
  });
}

std::string WebSocket::Subprotocol() const { return impl_->subprotocol; }

asio::any_io_executor WebSocket::Executor() const { return impl_->Home(); }

void WebSocket::AsyncRead(std::function<void(Result<WebSocketMessage>)> done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) return done(Fail(ErrServerStopped));
  impl_->OnStrand(
      [self = impl_, done = std::move(done)]() mutable { self->DoRead(std::move(done)); });
}

void WebSocket::AsyncSend(std::string data, bool binary, nanoseconds wait, Callback queued,
                          Callback written) {
  AsyncSendParts(WebSocketParts{{}, std::move(data), 0}, binary, wait, std::move(queued),
                 std::move(written));
}

void WebSocket::AsyncSendParts(WebSocketParts data, bool binary, nanoseconds wait, Callback queued,
                               Callback written) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) {
    if (queued) queued(Fail(ErrServerStopped));
    return;
  }
  impl_->OnStrand([self = impl_, data = std::move(data), binary, wait, q = std::move(queued),
                   wr = std::move(written)]() mutable {
    self->DoSend(std::move(data), binary, wait, std::move(q), std::move(wr));
  });
}

void WebSocket::AsyncWriteDirect(std::string data, bool binary, nanoseconds deadline,
                                 Callback done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) {
    if (done) done(Fail(ErrServerStopped));
    return;
  }
  impl_->OnStrand([self = impl_, op = Impl::Direct{Impl::Direct::kMessage, std::move(data), binary,
                                                   0, deadline, std::move(done)}]() mutable {
    self->DoDirect(std::move(op));
  });
}

void WebSocket::AsyncPing(nanoseconds limit, Callback done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) {
    if (done) done(Fail(ErrServerStopped));
    return;
  }
  impl_->OnStrand([self = impl_, limit, done = std::move(done)]() mutable {
    self->DoPing(limit, std::move(done));
  });
}

void WebSocket::AsyncClose(int code, std::string reason, nanoseconds limit, Callback done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) {
    if (done) done(Fail(ErrServerStopped));
    return;
  }
  impl_->OnStrand([self = impl_, op = Impl::Direct{Impl::Direct::kClose, std::move(reason), false,
                                                   code, limit, std::move(done)}]() mutable {
    self->DoDirect(std::move(op));
  });
}

void WebSocket::AsyncCloseAfterQueue(std::string last, bool binary, int code, std::string reason,
                                     nanoseconds limit, Callback done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) {
    if (done) done(Fail(ErrServerStopped));
    return;
  }
  impl_->OnStrand(
      [self = impl_, limit,
       e = Impl::Ending{
           std::move(last), binary, code, std::move(reason), std::move(done), {}}]() mutable {
        self->DoEnd(std::move(e), limit);
      });
}

void WebSocket::Abort() {
  if (!impl_->OnHome() && Stopped(*impl_->core))
    return;  // the socket closes with the last reference
  impl_->OnStrand([self = impl_] { self->MarkDead(ErrWebSocketClosed); });
}

namespace {

// Turns a callback operation into an awaitable. The completion resumes the coroutine on its
// own executor: inline when the callback already runs there, posted when it runs elsewhere or
// inside the initiation itself.
template <class T, class Init>
asio::awaitable<T> Await(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [init = std::move(init)](auto handler) mutable {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        // Atomic: an awaiting coroutine of another strand starts the operation on this
        // socket's strand, where the callback may run before the initiation has returned.
        auto inside = std::make_shared<std::atomic<bool>>(true);
        init([h, inside](T v) mutable {
          auto ex = asio::get_associated_executor(*h);
          if (inside->load()) {
            asio::post(ex, [h, v = std::move(v)]() mutable { std::move (*h)(std::move(v)); });
          } else {
            asio::dispatch(ex, [h, v = std::move(v)]() mutable { std::move (*h)(std::move(v)); });
          }
        });
        inside->store(false);
      },
      asio::use_awaitable);
}

}  // namespace

namespace {
// A read by a coroutine of the socket's own strand: the read completes into the coroutine
// directly, with nothing allocated or posted for the hand-over. It takes a plain pointer, valid
// until it starts: g++ 12 may destroy a coroutine's by-value parameter twice.
asio::awaitable<Result<WebSocketMessage>> ReadOnStrand(WebSocket::Impl* impl) {
  const std::shared_ptr<WebSocket::Impl> self = impl->shared_from_this();
  if (auto refused = self->ReadRefused()) co_return Fail(*refused);
  if (self->phase == WebSocket::Impl::Phase::kHandshake) {
    // In a statement of its own: g++ 12 may destroy a by-value argument of a call inside a
    // co_await expression twice.
    auto deferred =
        Await<Result<WebSocketMessage>>([self](auto cb) { self->DoRead(std::move(cb)); });
    co_return co_await std::move(deferred);
  }
  self->reading = true;
  auto [ec, n] = co_await self->ws.async_read(self->rbuf, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return self->ReadDone(ec);
}
}  // namespace

asio::awaitable<Result<WebSocketMessage>> WebSocket::Read() {
  if (impl_->OnHome()) return ReadOnStrand(impl_.get());
  return Await<Result<WebSocketMessage>>([this](auto cb) { AsyncRead(std::move(cb)); });
}

void WebSocket::AsyncMoveTo(asio::any_io_executor to, Callback done) {
  if (!impl_->OnHome() && Stopped(*impl_->core)) return done(Fail(ErrServerStopped));
  impl_->OnStrand([self = impl_, to = std::move(to), done = std::move(done)]() mutable {
    self->DoMoveTo(std::move(to), std::move(done));
  });
}

asio::awaitable<Status> WebSocket::MoveTo(asio::any_io_executor to) {
  return Await<Status>(
      [this, to = std::move(to)](auto cb) mutable { AsyncMoveTo(std::move(to), std::move(cb)); });
}

bool WebSocket::TrySendParts(WebSocketParts& parts, bool binary, Callback& written) {
  Impl& im = *impl_;
  if (!im.OnHome()) return false;
  if (im.phase == Impl::Phase::kDead || im.phase == Impl::Phase::kClosing) return false;
  if (!im.AdmitsNow(PartsSize(parts))) return false;
  im.Push(Impl::Queued{std::move(parts), binary, std::move(written)});
  im.Pump();
  return true;
}

asio::awaitable<Status> WebSocket::Send(std::string data, bool binary, nanoseconds wait) {
  return Await<Status>([this, data = std::move(data), binary, wait](auto cb) mutable {
    AsyncSend(std::move(data), binary, wait, std::move(cb));
  });
}

asio::awaitable<Status> WebSocket::SendParts(WebSocketParts parts, bool binary, nanoseconds wait,
                                             Callback written) {
  return Await<Status>([this, parts = std::move(parts), binary, wait,
                        written = std::move(written)](auto cb) mutable {
    AsyncSendParts(std::move(parts), binary, wait, std::move(cb), std::move(written));
  });
}

asio::awaitable<Status> WebSocket::WriteDirect(std::string data, bool binary,
                                               nanoseconds deadline) {
  return Await<Status>([this, data = std::move(data), binary, deadline](auto cb) mutable {
    AsyncWriteDirect(std::move(data), binary, deadline, std::move(cb));
  });
}

asio::awaitable<Status> WebSocket::Ping(nanoseconds limit) {
  return Await<Status>([this, limit](auto cb) { AsyncPing(limit, std::move(cb)); });
}

asio::awaitable<Status> WebSocket::Close(int code, std::string reason, nanoseconds limit) {
  return Await<Status>([this, code, reason = std::move(reason), limit](auto cb) mutable {
    AsyncClose(code, std::move(reason), limit, std::move(cb));
  });
}

asio::awaitable<Status> WebSocket::CloseAfterQueue(std::string last, bool binary, int code,
                                                   std::string reason, nanoseconds limit) {
  return Await<Status>([this, last = std::move(last), binary, code, reason = std::move(reason),
                        limit](auto cb) mutable {
    AsyncCloseAfterQueue(std::move(last), binary, code, std::move(reason), limit, std::move(cb));
  });
}

namespace {
template <class T, class Start>
T Wait(const detail::IoCore& core, Start start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  return WaitFor(core, f);
}
}  // namespace

Result<WebSocketMessage> WebSocket::ReadBlocking() {
  return Wait<Result<WebSocketMessage>>(*impl_->core,
                                        [this](auto cb) { AsyncRead(std::move(cb)); });
}

Status WebSocket::WriteBlocking(std::string_view data, bool binary, nanoseconds deadline) {
  return Wait<Status>(*impl_->core, [this, data, binary, deadline](auto cb) {
    AsyncWriteDirect(std::string(data), binary, deadline, std::move(cb));
  });
}

Status WebSocket::CloseBlocking(int code, std::string_view reason, nanoseconds limit) {
  return Wait<Status>(*impl_->core, [this, code, reason, limit](auto cb) {
    AsyncClose(code, std::string(reason), limit, std::move(cb));
  });
}

int WebSocket::CloseCode() const {
  MutexLock lk(impl_->close_mu);
  return impl_->close_code;
}

std::string WebSocket::CloseReason() const {
  MutexLock lk(impl_->close_mu);
  return impl_->close_reason;
}

}  // namespace brimoth::net
