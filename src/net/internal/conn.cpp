#include "src/net/internal/conn.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <future>

#include "src/net/internal/peer_address.hpp"
#include "src/net/internal/response_writer.hpp"
#include "src/net/target.hpp"

namespace brimoth::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What one read asks for. Every open connection keeps a buffer this large (more only while a
// long header is arriving), so it stays small; a request header is rarely more than a few KiB.
constexpr std::size_t kReadSize = 16 << 10;

// What of a body past the kept size is still read after its answer, so the connection can go
// on; a longer rest ends the connection instead of holding its I/O thread. The same bounds what
// a closing connection reads and drops while its answer leaves.
constexpr std::size_t kDiscardBound = 256 << 10;

// Answer bytes the kernel may hold for a connection that it has not sent yet (on top of those
// sent and not yet acknowledged, which the peer's window bounds).
constexpr int kUnsentBound = 64 << 10;

// During a drain, the longest an answer may make no progress: a client that reads nothing must
// not hold up the stop.
constexpr std::chrono::seconds kDrainWriteLimit{1};

bool IsHttpError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

// What the parser would report for a header section the scan refused; none while it may still
// be accepted.
error_code ScanError(HeaderScan scan) {
  switch (scan) {
    case HeaderScan::kTooLarge:
      return http::error::header_limit;
    case HeaderScan::kFolded:
      return http::error::bad_value;
    case HeaderScan::kMore:
    case HeaderScan::kWhole:
      break;
  }
  return {};
}

}  // namespace

Shared::Shared(ServerOptions& o)
    : handler(std::make_shared<const Handler>(std::move(o.handler))),
      never_blocks(std::move(o.never_blocks)),
      read_header_timeout(o.read_header_timeout),
      body_idle_timeout(o.body_idle_timeout),
      body_timeout(o.body_timeout),
      write_timeout(o.write_timeout),
      max_header_bytes(o.max_header_bytes),
      max_header_fields(o.max_header_fields),
      trusted_proxies(std::move(o.trusted_proxies)),
      logger(o.logger),
      bounds(std::max<std::size_t>(1, o.max_connections_per_address), o.max_body_bytes, o.logger) {}

template <class Fn>
void Conn::Step(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      Close();
    } catch (...) {
    }
  }
}

Conn::Conn(tcp::socket socket, std::shared_ptr<Shared> shared, WorkerPool& pool,
           std::weak_ptr<IoCore> core, Slot slot)
    : slot_(std::move(slot)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      // Bounds what one connection buffers: the header is bounded by its own limit, and body
      // bytes are handed on as they come, but an endless chunk-size line would grow forever.
      buffer_(shared->max_header_bytes + 65536),
      shared_(std::move(shared)),
      pool_(pool),
      core_(std::move(core)),
      scan_(shared_->max_header_bytes, shared_->max_header_fields) {}

Conn::~Conn() { DropBody(); }

void Conn::Start() {
  Step([&] {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // What the kernel holds unsent for the connection stays small: an answer past it waits in
    // out_, and the next pipelined request is read only once the answer is all with the
    // kernel. Left to grow, the send buffer takes megabytes of answers nobody reads.
    const int unsent = kUnsentBound;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                       sizeof unsent);  // none: the kernel's own bound
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = EndpointText(ep);
      peer_ip_ = AddressText(ep.address());
    }
    SetDeadline(Wait::kHeader, Clock::now() + shared_->read_header_timeout);
    WaitForRequest();
  });
}

void Conn::DrainBegins() {
  if (state_ == ConnState::kActive && reading_body_) return Close();
  if (state_ == ConnState::kActive && writing_) {
    return SetDeadline(Wait::kWrite, std::min(deadline_, Clock::now() + WriteLimit()));
  }
  error_code ec;
  if (state_ == ConnState::kActive && reading_header_) {
    socket_.cancel(ec);  // the pending read ends, and what came is looked at once more
    return;
  }
  if (state_ != ConnState::kWaiting) return;
  SetState(ConnState::kActive);
  socket_.cancel(ec);  // the pending read ends, with what it read or with nothing
}

void Conn::ForceClose() {
  if (exchange_ && exchange_->cancel) exchange_->cancel();
  Close();
}

std::unique_ptr<Upgraded> Conn::HandOver(Exchange& ex) {
  auto core = core_.lock();
  if (state_ != ConnState::kActive || !core) return nullptr;
  // A WebSocket keeps the kernel's own send buffering, which its bulk traffic is tuned for.
  const int unsent = 0;
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                     sizeof unsent);
  auto up = std::make_unique<UpgradedConn>(std::move(core), std::move(socket_));
  up->request = http::request<http::empty_body>(std::move(ex.header));
  auto leftover = buffer_.data();
  auto dst = up->buffer.prepare(leftover.size());
  asio::buffer_copy(dst, leftover);
  up->buffer.commit(leftover.size());
  up->logger = shared_->logger;
  up->place = std::make_unique<Slot>(std::move(slot_));
  wait_ = Wait::kNone;
  timer_.cancel();
  SetState(ConnState::kHandedOver);
  hold_.reset();
  return up;
}

void Conn::Finish(std::shared_ptr<Exchange> ex) {
  exchange_.reset();
  auto keep_self = std::move(hold_);
  if (state_ != ConnState::kActive) return;  // closed meanwhile or handed over
  const Writer& w = ex->writer;
  bool keep = keep_alive_ && !EqualsFold(w.headers().Get("Connection"), "close") &&
              !shared_->shutting_down.load();
  // The rest of a body cut short is read after the answer only when little of it is left; a
  // longer rest ends the connection instead (a chunked one once it proves longer).
  if (body_rest_) {
    const auto left = parser_->content_length_remaining();
    if (left && *left > kDiscardBound) keep = false;
  }
  out_.clear();
  AppendAnswer(out_, w, version_, head_, keep);
  Send(keep);
}

void Conn::SetState(ConnState s) {
  bool was_active = state_ == ConnState::kActive;
  state_ = s;
  if (s != ConnState::kWaiting && s != ConnState::kActive) {
    MutexLock lk(shared_->mu);
    shared_->conns.erase(this);
  }
  if (was_active && s != ConnState::kActive) {
    --shared_->active;
    shared_->Changed();
  } else if (!was_active && s == ConnState::kActive) {
    ++shared_->active;
  }
}

void Conn::SetDeadline(Wait what, Clock::time_point at) {
  wait_ = what;
  deadline_ = at;
  if (timer_pending_ && timer_at_ <= at) return;
  timer_pending_ = true;
  timer_at_ = at;
  timer_.expires_at(at);  // a wait still pending ends, and sees a newer generation
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code) {
    self->Step([&] { self->OnTimer(gen); });
  });
}

void Conn::OnTimer(std::uint64_t gen) {
  if (gen != timer_gen_) return;
  timer_pending_ = false;
  if (wait_ == Wait::kNone) return;
  if (Clock::now() < deadline_) return SetDeadline(wait_, deadline_);
  switch (std::exchange(wait_, Wait::kNone)) {
    case Wait::kHeader:
      return Close();
    case Wait::kBody:
      return BodyTimedOut();
    case Wait::kWrite:  // the client took nothing of the answer for the whole limit
      if (Acknowledged()) return SetDeadline(Wait::kWrite, Clock::now() + WriteLimit());
      return Close();
    case Wait::kLinger: {
      error_code ec;
      socket_.close(ec);
      return;
    }
    case Wait::kNone:
      return;
  }
}

void Conn::MoveBodyDeadline() {
  auto now = Clock::now();
  SetDeadline(Wait::kBody, std::min(now + shared_->body_idle_timeout, body_end_));
}

void Conn::BodyTimedOut() {
  if (state_ != ConnState::kActive || !reading_body_) return;
  reading_body_ = false;            // the pending read, cancelled here, must not go on
  if (discarding_) return Close();  // the rest of a body already answered
  error_code ec;
  socket_.cancel(ec);
  Reject(408, "408 Request Timeout");
}

bool Conn::Acknowledged() {
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0 ||
      static_cast<std::uint64_t>(queued) > written_) {
    return false;
  }
  const std::uint64_t acked = written_ - static_cast<std::uint64_t>(queued);
  if (acked <= acked_) return false;
  acked_ = acked;
  return true;
}

bool Conn::Readable() {
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

void Conn::WaitForRequest() {
  if (buffer_.size() > 0) {  // a pipelined request is already here
    ReadHeader();
    return;
  }
  if (shared_->shutting_down.load() && !Readable()) {
    Close();
    return;
  }
  // Reading (rather than waiting for readability) saves a poller round per request.
  socket_.async_read_some(buffer_.prepare(std::min(kReadSize, buffer_.max_size())),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->Step([&] { self->OnRequestRead(ec, n); });
                          });
}

void Conn::OnRequestRead(error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (state_ == ConnState::kClosed || state_ == ConnState::kHandedOver) return;
  if (n > 0) {
    if (!first_) SetDeadline(Wait::kHeader, Clock::now() + shared_->read_header_timeout);
    return ReadHeader();
  }
  // A drain looked: go on only when a request is there.
  if (ec == asio::error::operation_aborted) return WaitForRequest();
  Close();
}

void Conn::ReadHeader() {
  first_ = false;
  SetState(ConnState::kActive);
  reading_header_ = true;
  body_rest_ = discarding_ = false;
  scan_.Reset();
  trailer_at_ = kNoTrailer;
  parser_.emplace();
  parser_->on_chunk_header(chunk_header_);
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(shared_->max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  ParseHeader();
}

HeaderScan Conn::ScanHeader() {
  return scan_.Scan({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
}

HeaderScan Conn::ScanTrailer(const char* d, std::size_t at, std::size_t size) {
  if (at != trailer_at_) {
    trailer_at_ = at;
    scan_.Restart(header_field_lines_, header_bytes_);
  }
  return scan_.Scan({d + at, size - at});
}

HeaderScan Conn::ScanArrivingTrailer() {
  const char* d = static_cast<const char*>(buffer_.data().data());
  const std::size_t size = buffer_.size();
  const std::size_t from = size >= 2 && d[0] == '\r' && d[1] == '\n' ? 2 : 0;
  const void* nl = std::memchr(d + from, '\n', size - from);
  if (nl == nullptr) return HeaderScan::kMore;
  return ScanTrailer(d, static_cast<std::size_t>(static_cast<const char*>(nl) - d) + 1, size);
}

void Conn::OnChunkHeader(std::uint64_t size, beast::string_view extensions, error_code& ec) {
  if (size != 0) return;
  const char* d = static_cast<const char*>(buffer_.data().data());
  const std::size_t line_end =
      static_cast<std::size_t>(extensions.data() - d) + extensions.size() + 2;  // the line's CRLF
  if (const error_code refused = ScanError(ScanTrailer(d, line_end, buffer_.size()))) {
    ec = refused;
  }
}

void Conn::ParseHeader() {
  if (state_ != ConnState::kActive) return;
  const HeaderScan scan = ScanHeader();
  if (const error_code refused = ScanError(scan)) return OnHeader(refused);
  if (scan == HeaderScan::kMore) {
    // A drain closes a connection whose request is not whole by what it has sent.
    if (shared_->shutting_down.load() && !Readable()) return Close();
    std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) return OnHeader(http::error::header_limit);
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](error_code rec, std::size_t n) {
                              self->Step([&] { self->OnHeaderRead(rec, n); });
                            });
    return;
  }
  error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(asio::buffer(buffer_.data().data(), scan_.End()), ec);
  } catch (const std::length_error&) {
    // The header container holds no field name or value of 64 KiB or more and throws
    // for one; to the client that is an oversized header like any other.
    return OnHeader(http::error::header_limit);
  }
  // The whole header was there: the parser cannot want more of it.
  if (ec == http::error::need_more) ec = http::error::bad_value;
  header_bytes_ = scan_.End();
  header_field_lines_ = scan_.Lines();
  buffer_.consume(used);
  OnHeader(ec);
}

void Conn::OnHeaderRead(error_code ec, std::size_t n) {
  buffer_.commit(n);
  // A drain looked: what came is looked at again.
  if (ec == asio::error::operation_aborted && shared_->shutting_down.load()) {
    return ParseHeader();
  }
  if (ec) return OnHeader(http::error::end_of_stream);
  ParseHeader();
}

void Conn::OnHeader(error_code ec) {
  wait_ = Wait::kNone;
  reading_header_ = false;
  if (state_ != ConnState::kActive) return;
  if (ec == http::error::header_limit) return Reject(431, "431 Request Header Fields Too Large");
  if (ec) {
    if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(400, "400 Bad Request");
    }
    return Close();
  }
  // A request whose framing is not chunked-last cannot be delimited, and a reader that
  // guessed differently would see a second request smuggled in this one's body.
  if (parser_->get().count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    return Reject(400, "400 Bad Request");
  }
  auto ex = std::make_shared<Exchange>();
  const auto& h = parser_->get();
  Request& r = ex->req;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  if (!ParseTarget(r.target, r.path, r.raw_path, r.raw_query, r.host)) {
    return Reject(400, "400 Bad Request");
  }
  for (const auto& f : h) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  std::vector<std::string_view> hosts = r.headers.Values("Host");
  if (hosts.size() > 1 || (h.version() >= 11 && hosts.empty())) {
    return Reject(400, "400 Bad Request");
  }
  if (r.host.empty() && !hosts.empty()) r.host = std::string(hosts.front());
  r.remote_addr = remote_addr_;
  r.peer_ip = peer_ip_;
  version_ = h.version();
  // A 1.0 message that says it is chunked was framed in a way a 1.0 hop before us may not
  // have understood: what follows it on the connection is not trusted to be a request.
  keep_alive_ = h.keep_alive() && (h.version() >= 11 || !parser_->chunked());
  head_ = h.method() == http::verb::head;
  exchange_ = ex;
  if (parser_->is_done()) return Dispatch();
  reading_body_ = true;
  body_end_ = Clock::now() + shared_->body_timeout;
  MoveBodyDeadline();
  // A declared body past what is kept is not invited: it would only be cut, and its answer
  // comes once what is kept has arrived.
  const auto declared = parser_->content_length();
  if (h.version() >= 11 && EqualsFold(r.headers.Get("Expect"), "100-continue") &&
      !(declared && *declared > kMaxKeptBody)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code wec, std::size_t n) {
                        self->Step([&] {
                          self->written_ += n;
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
                      });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  if (state_ != ConnState::kActive || !reading_body_) return;
  while (!parser_->is_done() && buffer_.size() > 0) {
    if (!discarding_) {
      if (const char* budget = HoldBody(buffer_.size())) {
        reading_body_ = false;
        BodyRefused(budget);
        return Reject(503, "503 Service Unavailable");
      }
    }
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A trailer field of 64 KiB or more, which the header container refuses as it does in
      // a header.
      ec = http::error::header_limit;
    }
    buffer_.consume(used);
    if (used > 0) trailer_at_ = kNoTrailer;  // what is left begins elsewhere now
    if (discarding_ && (discarded_ += used) > kDiscardBound) {
      reading_body_ = false;
      return CloseGracefully();
    }
    if (ec == http::error::need_more && parser_->chunked()) {
      if (const error_code refused = ScanError(ScanArrivingTrailer())) ec = refused;
    }
    if (ec == http::error::need_more) break;
    if (ec) {
      reading_body_ = false;
      if (discarding_) return Close();  // answered already
      if (ec == http::error::header_limit) {
        return Reject(431, "431 Request Header Fields Too Large");
      }
      return Reject(400, "400 Bad Request");
    }
    if (used == 0 || Cut()) break;
  }
  if (parser_->is_done() || Cut()) {
    reading_body_ = false;
    wait_ = Wait::kNone;
    return discarding_ ? RestRead() : Dispatch();
  }
  std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
  if (room == 0) {  // a chunk-size line without end
    reading_body_ = false;
    if (discarding_) return Close();
    return Reject(400, "400 Bad Request");
  }
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->Step([&] { self->OnBodyRead(ec, n); });
                          });
}

void Conn::OnBodyRead(error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (state_ != ConnState::kActive || !reading_body_) return;
  if (ec) return Close();  // the body ends short
  MoveBodyDeadline();
  ReadBody();
}

void Conn::ReadRest() {
  discarding_ = true;
  discarded_ = 0;
  reading_body_ = true;
  MoveBodyDeadline();
  ReadBody();
}

void Conn::RestRead() {
  discarding_ = body_rest_ = false;
  parser_.reset();
  SetState(ConnState::kWaiting);
  SetDeadline(Wait::kHeader, Clock::now() + shared_->read_header_timeout);
  WaitForRequest();
}

const char* Conn::HoldBody(std::size_t arriving) {
  const std::size_t kept = parser_->get().body().size;
  const std::size_t may_keep = std::min(kMaxKeptBody, kept + arriving);
  if (may_keep <= kUncountedBodyBytes) return nullptr;
  const std::size_t want = may_keep - kUncountedBodyBytes;
  if (want <= body_held_) return nullptr;
  if (const char* full = shared_->bounds.HoldBody(slot_.Entry(), want - body_held_)) return full;
  body_held_ = want;
  return nullptr;
}

void Conn::BodyRefused(const char* budget) {
  AddressEntry* entry = slot_.Entry();
  Bounds::BodyRefused(Shared::BoundsOf(shared_), entry != nullptr ? entry->first : peer_ip_, budget,
                      socket_.get_executor());
}

void Conn::DropBody() {
  if (body_held_ == 0) return;
  parser_.reset();
  shared_->bounds.ReleaseBody(slot_.Entry(), std::exchange(body_held_, 0));
}

void Conn::Dispatch() {
  auto ex = exchange_;
  if (parser_->is_done()) {
    auto msg = parser_->release();
    parser_.reset();
    ex->req.body = msg.body().Take();
    ex->req.body_truncated = msg.body().truncated;
    ex->header = std::move(msg.base());
  } else {
    // Cut: the parser stays for the rest, and keeps nothing more of it.
    auto& msg = parser_->get();
    ex->req.body = msg.body().Take();
    ex->req.body_truncated = true;
    ex->header = msg.base();
    body_rest_ = true;
  }
  ex->conn = weak_from_this();
  ex->shared = shared_;
  ex->body_entry = slot_.Entry();
  ex->body_held = std::exchange(body_held_, 0);
  if (shared_->never_blocks && shared_->never_blocks(ex->req)) return RunHere(std::move(ex));
  auto [ctx, cancel] = WithCancel(Context::Background());
  ex->req.ctx = ctx;
  ex->cancel = cancel;
  ++shared_->running_handlers;
  // Nothing is pending on the socket while the handler runs; this keeps the connection until
  // the answer is back, the connection is handed over, or it is closed.
  hold_ = shared_from_this();
  try {
    pool_.Post([ex] { RunHandler(std::move(ex)); });
  } catch (...) {
    --shared_->running_handlers;
    hold_.reset();
    Close();
  }
}

void Conn::Call(Shared& shared, Exchange& ex) {
  try {
    (*shared.handler)(ex.writer, ex.req);
  } catch (const std::exception& e) {
    shared.logger.Error("http handler failed", {{"err", e.what()}});
    ex.writer.WriteHeader(500);  // unless it wrote a status already
  } catch (...) {
    shared.logger.Error("http handler failed");
    ex.writer.WriteHeader(500);  // unless it wrote a status already
  }
}

void Conn::RunHere(std::shared_ptr<Exchange> ex) {
  ex->on_io = true;
  hold_ = shared_from_this();  // as for a worker; Finish lets go of it
  Call(*shared_, *ex);
  Finish(std::move(ex));  // nothing to send when the handler took the connection
}

void Conn::RunHandler(std::shared_ptr<Exchange> ex) {
  const std::shared_ptr<Shared> shared = ex->shared;
  if (shared->abandoned.load()) {
    --shared->running_handlers;
    shared->Changed();
    return;
  }
  Call(*shared, *ex);
  try {
    ReaderLock lk(shared->io_mu);
    if (shared->io_alive) {
      if (auto c = ex->conn.lock()) {
        auto exec = c->Executor();
        // The exchange (and the body it holds) goes with the post: it ends once answered.
        asio::post(exec, [c = std::move(c), ex = std::move(ex)]() mutable {
          try {
            c->Finish(std::move(ex));
          } catch (...) {
            c->Close();
          }
        });
      }
    }
  } catch (...) {
    // Out of memory: the connection stays held until shutdown closes it.
  }
  --shared->running_handlers;
  shared->Changed();
}

std::chrono::nanoseconds Conn::WriteLimit() const {
  return shared_->shutting_down.load()
             ? std::min<std::chrono::nanoseconds>(shared_->write_timeout, kDrainWriteLimit)
             : shared_->write_timeout;
}

void Conn::Send(bool keep) {
  writing_ = true;
  sent_ = 0;
  SetDeadline(Wait::kWrite, Clock::now() + WriteLimit());
  WriteSome(keep);
}

void Conn::WriteSome(bool keep) {
  socket_.async_write_some(asio::buffer(out_.data() + sent_, out_.size() - sent_),
                           [self = shared_from_this(), keep](error_code ec, std::size_t n) {
                             self->Step([&] { self->OnWritten(keep, ec, n); });
                           });
}

void Conn::OnWritten(bool keep, error_code ec, std::size_t n) {
  sent_ += n;
  written_ += n;
  if (!ec && sent_ < out_.size()) {
    SetDeadline(Wait::kWrite, Clock::now() + WriteLimit());
    return WriteSome(keep);
  }
  writing_ = false;
  wait_ = Wait::kNone;
  if (ec || !keep) return CloseGracefully();
  if (body_rest_) return ReadRest();
  SetState(ConnState::kWaiting);
  // An idle keep-alive connection gets the same time for its next header to begin; without a
  // limit, idle connections would pile up.
  SetDeadline(Wait::kHeader, Clock::now() + shared_->read_header_timeout);
  WaitForRequest();
}

void Conn::Reject(int status, std::string_view text) {
  DropBody();
  out_.clear();
  AppendRejection(out_, status, text);
  Send(false);
}

void Conn::CloseGracefully() {
  if (state_ == ConnState::kClosed || state_ == ConnState::kHandedOver) return;
  SetState(ConnState::kClosed);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Wait::kLinger, Clock::now() + std::chrono::milliseconds(500));
  Drain();
}

void Conn::Drain() {
  socket_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->Step([&] { self->OnDrained(ec, n); });
                          });
}

void Conn::OnDrained(error_code ec, std::size_t n) {
  lingered_ += n;
  if (!ec) {
    if (lingered_ <= kDiscardBound) Drain();
    return;
  }
  error_code cec;
  wait_ = Wait::kNone;
  timer_.cancel();
  socket_.close(cec);
}

void Conn::Close() {
  if (state_ == ConnState::kClosed || state_ == ConnState::kHandedOver) return;
  SetState(ConnState::kClosed);
  error_code ec;
  wait_ = Wait::kNone;
  timer_.cancel();
  socket_.close(ec);
  DropBody();
  hold_.reset();  // callers hold their own reference
}

std::unique_ptr<Upgraded> Writer::TakeConnection() {
  if (ex_.taken) return nullptr;
  if (ex_.on_io) {  // already on the connection's strand
    auto c = ex_.conn.lock();
    std::unique_ptr<Upgraded> up = c ? c->HandOver(ex_) : nullptr;
    if (up) ex_.taken = true;
    return up;
  }
  auto done = std::make_shared<std::promise<std::unique_ptr<Upgraded>>>();
  auto fut = done->get_future();
  try {
    ReaderLock lk(ex_.shared->io_mu);
    if (!ex_.shared->io_alive) return nullptr;
    auto c = ex_.conn.lock();
    if (!c) return nullptr;
    asio::post(c->Executor(), [c, ex = &ex_, done]() {
      std::unique_ptr<Upgraded> up;
      try {
        up = c->HandOver(*ex);
      } catch (...) {
      }
      done->set_value(std::move(up));
    });
  } catch (...) {
    return nullptr;
  }
  // The hop can only be lost when the server stops meanwhile.
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ReaderLock lk(ex_.shared->io_mu);
    if (!ex_.shared->io_alive) return nullptr;
  }
  std::unique_ptr<Upgraded> up;
  try {
    up = fut.get();
  } catch (...) {
    return nullptr;
  }
  if (up) ex_.taken = true;
  return up;
}

}  // namespace brimoth::net::detail
