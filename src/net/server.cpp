#include "src/net/server.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/ip.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/internal/header_scan.hpp"
#include "src/net/internal/text.hpp"
#include "src/net/internal/upgraded_conn.hpp"
#include "src/net/internal/worker_pool.hpp"
#include "src/net/target.hpp"

namespace brimoth::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::EqualsFold;

namespace {

// Keeps the first kMaxKeptBody bytes of a body of any length and notes that more came. What is
// kept grows in pieces, joined once the body is whole: one string grown with the body would be
// copied at each doubling and leave the smaller copies with the allocator, where a crowd of
// large bodies turns them into memory that no budget sees.
struct CappedBody {
  static constexpr std::size_t kPiece = 64 << 10;

  struct value_type {
    std::string first;              // up to kPiece bytes, grown as they come: most bodies
    std::vector<std::string> rest;  // the pieces after it, each reserved whole
    std::size_t size = 0;
    bool truncated = false;

    std::string Take() {
      if (rest.empty()) return std::move(first);
      std::string all;
      all.reserve(size);
      all += first;
      for (const std::string& piece : rest) all += piece;
      first = {};
      rest.clear();
      return all;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    // Nothing is reserved for the announced length: what is kept grows with what arrives.
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t take = std::min(kMaxKeptBody - v_.size, b.size());
        if (take < b.size()) v_.truncated = true;
        n += b.size();
        while (take > 0) {
          std::string* into = &v_.first;
          if (v_.first.size() == kPiece) {
            if (v_.rest.empty() || v_.rest.back().size() == kPiece) {
              v_.rest.emplace_back().reserve(kPiece);
            }
            into = &v_.rest.back();
          }
          const std::size_t k = std::min(take, kPiece - into->size());
          into->append(p, k);
          p += k;
          take -= k;
          v_.size += k;
        }
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using Parser = http::request_parser<CappedBody>;

// The one canonical text of an address (IPv4-mapped IPv6 shown as IPv4), as everything else in
// the system writes addresses.
std::string AddressText(const asio::ip::address& a) {
  std::string text = a.to_string();
  auto ip = ParseIP(text);
  return ip ? ip->Unmap().String() : text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string ip = AddressText(ep.address());
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void StatusLine(std::string& out, unsigned version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (!reason.starts_with('<')) out += reason;
  out += "\r\n";
}

// Line breaks in a response header value would split the response; they become blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

Result<Listener> Listener::Listen(std::string_view host, std::uint16_t port) {
  try {
    asio::io_context io;
    tcp::endpoint ep;
    error_code ec;
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // The wildcard, given or implied, takes IPv4 clients too (as IPv4-mapped peers).
    bool any = h.empty() || h == "::";
    if (any) h = "::";
    auto addr = asio::ip::make_address(h, ec);
    if (ec) {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(h, std::to_string(port), ec);
      if (ec || results.empty()) {
        return Fail(Error::New("resolve " + h + ": " + (ec ? ec.message() : "no address")));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, port);
    }
    tcp::acceptor acc(io);
    auto open_bind = [&](const tcp::endpoint& e) -> error_code {
      error_code err;
      acc.open(e.protocol(), err);
      if (err) return err;
      acc.set_option(asio::socket_base::reuse_address(true), err);
      if (e.address().is_v6()) acc.set_option(asio::ip::v6_only(!any), err);
      acc.bind(e, err);
      if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
      if (err) acc.close();
      return err;
    };
    ec = open_bind(ep);
    if (ec && any) {  // no IPv6 on this machine: every IPv4 address instead
      ep = tcp::endpoint(tcp::v4(), port);
      ec = open_bind(ep);
    }
    if (ec) return Fail(Error::New(ec.message()));
    tcp::endpoint local = acc.local_endpoint(ec);
    if (ec) return Fail(Error::New(ec.message()));
    int fd = acc.release(ec);
    if (ec) return Fail(Error::New(ec.message()));
    return Listener(fd, EndpointText(local), local.port());
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Result<Listener> Listener::Listen(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("missing port in address"));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return Fail(Error::New("invalid port"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Fail(Error::New("invalid port"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(Error::New("invalid port"));
  return Listen(address.substr(0, colon), static_cast<std::uint16_t>(port));
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(std::move(other.local_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::move(other.local_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Release() { return std::exchange(fd_, -1); }

// ---------------------------------------------------------------------------------------------
// Server internals

namespace {

class Conn;

// What one client address holds: open connections (handed-over sockets until they have
// authenticated) and request body bytes.
struct AddressUse {
  std::size_t connections = 0;
  std::size_t body_bytes = 0;
};
// An entry of the per-address table. Entries stay put while the table grows, and one is erased
// only once it holds nothing, so whoever holds a part of it may keep a pointer to it.
using AddressEntry = std::pair<const std::string, AddressUse>;

// State shared by the server, its connections and handlers still running on workers. It owns
// no connection and no I/O object, so a handler that outlives the server touches nothing freed.
// The per-request counters are atomics: a lock taken by every request on every thread is what
// a server with many workers would queue on. Only requests with a body take the lock, to hold
// their bytes in the budget.
struct Shared {
  std::shared_ptr<const Handler> handler;
  std::function<bool(const Request&)> never_blocks;
  std::chrono::nanoseconds read_header_timeout;
  std::chrono::nanoseconds body_idle_timeout;
  std::chrono::nanoseconds body_timeout;
  std::chrono::nanoseconds write_timeout;
  std::size_t max_header_bytes;
  std::size_t max_header_fields;
  std::size_t max_per_address;
  std::size_t max_body_bytes;
  std::size_t max_body_bytes_per_address;
  std::vector<IPPrefix> trusted_proxies;
  Logger logger;

  Mutex mu;
  CondVar cv;  // Shutdown waits on it for `active` to reach zero
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns BRIMOTH_GUARDED_BY(mu);
  // What each client address holds, and the open connections and held body bytes in all.
  // Connections are counted from the accept until the socket closes (a handed-over one too),
  // body bytes from their read until the request's handler is done.
  std::unordered_map<std::string, AddressUse> per_address BRIMOTH_GUARDED_BY(mu);
  std::size_t open BRIMOTH_GUARDED_BY(mu) = 0;
  std::size_t body_bytes BRIMOTH_GUARDED_BY(mu) = 0;
  // Set at Start, from the descriptor limit when not given.
  std::size_t max_connections BRIMOTH_GUARDED_BY(mu) = 0;
  std::atomic<std::size_t> active{0};  // connections with a request in progress
  std::atomic<bool> shutting_down{false};
  // Set when a drain gave up or the server is destroyed: requests still queued for a worker
  // are dropped with their connection instead of running against what is being closed.
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> running_handlers{0};

  // The body budgets' refusals since the last record of them.
  struct RefusalTally {
    struct Of {
      std::string address;
      std::string budget;
      std::size_t n = 0;
    };
    static constexpr std::size_t kAddresses = 64;  // named ones; the rest count in `count` only
    std::size_t count = 0;
    std::vector<Of> by;
    void Add(std::string_view address, std::string_view budget) {
      ++count;
      for (Of& o : by) {
        if (o.address == address && o.budget == budget) {
          ++o.n;
          return;
        }
      }
      if (by.size() < kAddresses) by.push_back({std::string(address), std::string(budget), 1});
    }
  };
  static constexpr std::chrono::seconds kRefusalInterval{1};
  Mutex refusal_mu;
  RefusalTally refusals BRIMOTH_GUARDED_BY(refusal_mu);
  std::chrono::steady_clock::time_point refusal_logged BRIMOTH_GUARDED_BY(refusal_mu){};
  bool refusal_flush_armed BRIMOTH_GUARDED_BY(refusal_mu) = false;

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

  // A place for one more connection, or false past either bound. A connection of a trusted
  // proxy (`key` null) counts in the total only; any other sets `entry` to its address's.
  bool Admit(const std::string* key, AddressEntry*& entry) BRIMOTH_EXCLUDES(mu) {
    MutexLock lk(mu);
    if (open >= max_connections) return false;
    if (key != nullptr) {
      auto [it, added] = per_address.try_emplace(*key);
      if (it->second.connections >= max_per_address) return false;  // never a new entry
      ++it->second.connections;
      entry = &*it;
    }
    ++open;
    return true;
  }
  // Gives back one connection's place in the total (with `total`) and in its address's bound
  // (with `entry`).
  void Release(AddressEntry* entry, bool total) BRIMOTH_EXCLUDES(mu) {
    MutexLock lk(mu);
    if (total) --open;
    if (entry != nullptr) {
      --entry->second.connections;
      EraseIfUnused(entry);
    }
  }

  // Room for `n` more body bytes of a request from `entry`'s address (null: a trusted proxy),
  // taken when there (null is returned), or the name of the budget it would pass.
  const char* HoldBody(AddressEntry* entry, std::size_t n) BRIMOTH_EXCLUDES(mu) {
    MutexLock lk(mu);
    if (body_bytes + n > max_body_bytes) return "total";
    if (entry != nullptr) {
      if (entry->second.body_bytes + n > max_body_bytes_per_address) return "address";
      entry->second.body_bytes += n;
    }
    body_bytes += n;
    return nullptr;
  }

  // Requests the body budgets refused, for the operator: at most one record a second, which
  // counts every refusal since the one before and names the address refused most (and its
  // budget). A refusal inside the second is recorded at its end, on a timer of `exec`.
  static void BodyRefused(const std::shared_ptr<Shared>& self, std::string_view address,
                          std::string_view budget, const asio::any_io_executor& exec) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> flush_at;
    {
      MutexLock lk(self->refusal_mu);
      self->refusals.Add(address, budget);
      if (self->refusal_flush_armed) return;
      if (now - self->refusal_logged < kRefusalInterval) {
        self->refusal_flush_armed = true;
        flush_at = self->refusal_logged + kRefusalInterval;
      }
    }
    if (!flush_at) return self->FlushRefusals();
    auto timer = std::make_shared<asio::steady_timer>(exec, *flush_at);
    timer->async_wait([self, timer](error_code) {
      try {
        self->FlushRefusals();
      } catch (...) {  // memory ran out: the record is lost, the I/O thread goes on
      }
    });
  }
  void FlushRefusals() BRIMOTH_EXCLUDES(refusal_mu) {
    RefusalTally t;
    {
      MutexLock lk(refusal_mu);
      refusal_flush_armed = false;
      refusal_logged = std::chrono::steady_clock::now();
      t = std::exchange(refusals, {});
    }
    if (t.count == 0) return;
    const auto top = std::max_element(t.by.begin(), t.by.end(),
                                      [](const auto& a, const auto& b) { return a.n < b.n; });
    logger.Warn("http request bodies refused", {{"count", t.count},
                                                {"address", top->address},
                                                {"budget", top->budget},
                                                {"address_count", top->n}});
  }
  void ReleaseBody(AddressEntry* entry, std::size_t n) BRIMOTH_EXCLUDES(mu) {
    MutexLock lk(mu);
    body_bytes -= n;
    if (entry != nullptr) {
      entry->second.body_bytes -= n;
      EraseIfUnused(entry);
    }
  }

 private:
  void EraseIfUnused(AddressEntry* entry) BRIMOTH_REQUIRES(mu) {
    if (entry->second.connections == 0 && entry->second.body_bytes == 0) {
      per_address.erase(per_address.find(entry->first));
    }
  }
};

// The cores this process may run on that its I/O threads leave, for workers to spin on.
std::size_t SpareCores(std::size_t io_threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = ::sched_getaffinity(0, sizeof(set), &set) == 0
                          ? static_cast<std::size_t>(CPU_COUNT(&set))
                          : std::max(1u, std::thread::hardware_concurrency());
  return cores > io_threads ? cores - io_threads : 0;
}

// The key a client's connections are counted under: its address, and for IPv6 its /64, which
// one host commonly holds whole.
std::string AddressKey(const asio::ip::address& a) {
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return AddressText(a);
}

// One request while its handler runs, owned jointly by the connection and the worker.
struct Exchange;

class Writer : public ResponseWriter {
 public:
  explicit Writer(Exchange& ex) : ex_(ex) {}
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  int StatusCode() const override { return status; }
  std::unique_ptr<Upgraded> TakeConnection() override;

  Headers headers;
  int status = 0;
  std::string body;

 private:
  Exchange& ex_;
};

struct Exchange {
  Exchange() : writer(*this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The request's body goes with it.
  ~Exchange() {
    if (body_held != 0) shared->ReleaseBody(body_entry, body_held);
  }
  Request req;
  Writer writer;
  CancelFunc cancel;
  http::request_header<> header;  // kept for a WebSocket hand-over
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

using detail::HeaderScan;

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

// A connection's place in the server's connection bounds, given back when the connection ends;
// a handed-over socket takes it along.
class Slot final : public detail::ConnPlace {
 public:
  Slot(std::shared_ptr<Shared> shared, AddressEntry* entry)
      : shared_(std::move(shared)), entry_(entry) {}
  Slot(Slot&& o) noexcept
      : shared_(std::move(o.shared_)), entry_(std::exchange(o.entry_, nullptr)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() override {
    if (shared_) shared_->Release(entry_, true);
  }

  void LeaveAddressBound() override {
    if (shared_ && entry_ != nullptr) shared_->Release(std::exchange(entry_, nullptr), false);
  }
  // The address whose budgets this connection's requests count in; null for a trusted proxy.
  AddressEntry* Entry() const { return entry_; }

 private:
  std::shared_ptr<Shared> shared_;
  AddressEntry* entry_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::shared_ptr<Shared> shared, detail::WorkerPool& pool,
       std::weak_ptr<detail::IoCore> core, Slot slot)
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
  ~Conn() { DropBody(); }

  void Start() {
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

  // On the strand, when a drain begins. A connection still waiting for a body is closed; one
  // between requests or inside a header is closed unless its whole request has already arrived,
  // which is then served. Until its read has looked, it counts as busy, so the drain waits for
  // it. An answer being sent gets at most the drain's write limit to make progress.
  void DrainBegins() {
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
  void ForceClose() {
    if (exchange_ && exchange_->cancel) exchange_->cancel();
    Close();
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // On the strand, for a handler taking the connection.
  std::unique_ptr<Upgraded> HandOver(Exchange& ex) {
    auto core = core_.lock();
    if (state_ != ConnState::kActive || !core) return nullptr;
    // A WebSocket keeps the kernel's own send buffering, which its bulk traffic is tuned for.
    const int unsent = 0;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                       sizeof unsent);
    auto up = std::make_unique<detail::UpgradedConn>(std::move(core), std::move(socket_));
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

  // On the strand, when the handler is done.
  void Finish(std::shared_ptr<Exchange> ex) {
    exchange_.reset();
    auto keep_self = std::move(hold_);
    if (state_ != ConnState::kActive) return;  // closed meanwhile or handed over
    Writer& w = ex->writer;
    int status = w.status == 0 ? 200 : w.status;
    if (status < 100 || status > 999) status = 500;
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
    // A HEAD handler may state the length a GET would have.
    bool own_length = head_ && w.body.empty() && w.headers.Has("Content-Length");
    bool keep = keep_alive_ && !EqualsFold(w.headers.Get("Connection"), "close") &&
                !shared_->shutting_down.load();
    // The rest of a body cut short is read after the answer only when little of it is left; a
    // longer rest ends the connection instead (a chunked one once it proves longer).
    if (body_rest_) {
      const auto left = parser_->content_length_remaining();
      if (left && *left > kDiscardBound) keep = false;
    }
    // Serialised here into one reused buffer, sent with one write: the library's response
    // object allocates for every field.
    std::string& out = out_;
    out.clear();
    StatusLine(out, version_, status);
    for (const auto& f : w.headers.Fields()) {
      if (!IsToken(f.name) || EqualsFold(f.name, "Transfer-Encoding") ||
          EqualsFold(f.name, "Connection")) {
        continue;
      }
      if (EqualsFold(f.name, "Content-Length") && !own_length) continue;
      AppendField(out, f.name, f.value);
    }
    if (!no_body && !own_length) AppendField(out, "Content-Length", std::to_string(w.body.size()));
    if (keep && version_ == 10) AppendField(out, "Connection", "keep-alive");
    if (!keep && version_ >= 11) AppendField(out, "Connection", "close");
    out += "\r\n";
    if (!no_body && !head_) out += w.body;
    Send(keep);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Runs one step of the connection from a completion on its strand. What throws there (memory
  // running out, say) ends this connection alone; thrown on into the I/O thread's loop, it would
  // leave the connection without its next step and be taken for the server's own failure.
  template <class Fn>
  void Step(Fn&& fn) noexcept {
    try {
      fn();
    } catch (...) {
      try {
        Close();
      } catch (...) {
      }
    }
  }

  void SetState(ConnState s) {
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

  // One timer a connection, moved lazily: a later deadline only updates `deadline_`, and the
  // timer, when it fires early, waits again for what is left. Re-arming a kernel timer for
  // every request would cost more than many requests do.
  void SetDeadline(Wait what, Clock::time_point at) {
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

  void OnTimer(std::uint64_t gen) {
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

  // A body has to keep arriving, and to be whole in a bounded time; otherwise one client could
  // hold a connection (and what its body already fills) for as long as it likes.
  void MoveBodyDeadline() {
    auto now = Clock::now();
    SetDeadline(Wait::kBody, std::min(now + shared_->body_idle_timeout, body_end_));
  }

  void BodyTimedOut() {
    if (state_ != ConnState::kActive || !reading_body_) return;
    reading_body_ = false;            // the pending read, cancelled here, must not go on
    if (discarding_) return Close();  // the rest of a body already answered
    error_code ec;
    socket_.cancel(ec);
    Reject(408, "408 Request Timeout");
  }

  // Whether the peer acknowledged bytes since the last look: a slow reader does, though the
  // kernel, which wakes a writer only once much of its buffer is free, may take nothing from us
  // for longer than the write limit. A peer that takes nothing for the limit has answers
  // nobody reads, and is closed at the next look.
  bool Acknowledged() {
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

  bool Readable() {
    error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  void WaitForRequest() {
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
  void OnRequestRead(error_code ec, std::size_t n) {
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

  void ReadHeader() {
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

  HeaderScan ScanHeader() {
    return scan_.Scan({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
  }

  // The trailer of a chunked body, which begins `at` bytes into `d` (where the last chunk's line
  // ends) and of which `size` bytes have arrived, looked at on from the last look when it
  // began at the same place.
  HeaderScan ScanTrailer(const char* d, std::size_t at, std::size_t size) {
    if (at != trailer_at_) {
      trailer_at_ = at;
      scan_.Restart(header_field_lines_, header_bytes_);
    }
    return scan_.Scan({d + at, size - at});
  }

  // After the parser asked for more of a chunked body, what is left begins where the next
  // chunk's size line does (after the line end of the chunk before it): once that line is whole
  // and the parser still wants more, it is the last chunk's, and the trailer is arriving.
  HeaderScan ScanArrivingTrailer() {
    const char* d = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    const std::size_t from = size >= 2 && d[0] == '\r' && d[1] == '\n' ? 2 : 0;
    const void* nl = std::memchr(d + from, '\n', size - from);
    if (nl == nullptr) return HeaderScan::kMore;
    return ScanTrailer(d, static_cast<std::size_t>(static_cast<const char*>(nl) - d) + 1, size);
  }

  // The parser calls this once a chunk's size line is whole; for the last chunk, only once the
  // whole trailer has arrived, and before it parses a field of it: the trailer is looked at
  // first, as a header is, and refused past the caps.
  void OnChunkHeader(std::uint64_t size, beast::string_view extensions, error_code& ec) {
    if (size != 0) return;
    const char* d = static_cast<const char*>(buffer_.data().data());
    const std::size_t line_end =
        static_cast<std::size_t>(extensions.data() - d) + extensions.size() + 2;  // the line's CRLF
    switch (ScanTrailer(d, line_end, buffer_.size())) {
      case HeaderScan::kTooLarge:
        ec = http::error::header_limit;
        return;
      case HeaderScan::kFolded:
        ec = http::error::bad_value;
        return;
      case HeaderScan::kMore:
      case HeaderScan::kWhole:
        return;
    }
  }
  // The parser takes its chunk callback by reference.
  struct ChunkHeaderCallback {
    Conn* conn;
    void operator()(std::uint64_t size, beast::string_view extensions, error_code& ec) {
      conn->OnChunkHeader(size, extensions, ec);
    }
  };

  // The header goes to the parser only once it is whole: parsed as it arrives, fields already
  // parsed would leave the buffer, and the parser's cap would then see only each read's share.
  void ParseHeader() {
    if (state_ != ConnState::kActive) return;
    switch (ScanHeader()) {
      case HeaderScan::kTooLarge:
        return OnHeader(http::error::header_limit);
      case HeaderScan::kFolded:
        return OnHeader(http::error::bad_value);
      case HeaderScan::kMore: {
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
      case HeaderScan::kWhole:
        break;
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

  void OnHeaderRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    // A drain looked: what came is looked at again.
    if (ec == asio::error::operation_aborted && shared_->shutting_down.load()) {
      return ParseHeader();
    }
    if (ec) return OnHeader(http::error::end_of_stream);
    ParseHeader();
  }

  void OnHeader(error_code ec) {
    wait_ = Wait::kNone;
    reading_header_ = false;
    if (state_ != ConnState::kActive) return;
    if (ec == http::error::header_limit) return Reject(431, "431 Request Header Fields Too Large");
    if (ec) {
      if (IsHttpError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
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

  // The body is parsed from what has arrived, then read on; what the parser keeps grows with
  // what came, never with what the header announced, and is held in the server's budget before
  // it is kept. Once more has come than is kept, the handler is given what it would get from
  // the whole body and answers; the rest is read after the answer, or not at all (see Finish).
  void ReadBody() {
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
        switch (ScanArrivingTrailer()) {
          case HeaderScan::kTooLarge:
            ec = http::error::header_limit;
            break;
          case HeaderScan::kFolded:
            ec = http::error::bad_value;
            break;
          case HeaderScan::kMore:
          case HeaderScan::kWhole:
            break;
        }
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
  void OnBodyRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (state_ != ConnState::kActive || !reading_body_) return;
    if (ec) return Close();  // the body ends short
    MoveBodyDeadline();
    ReadBody();
  }

  // More of the body came than is kept, and it is still being read for the handler.
  bool Cut() { return !discarding_ && parser_->get().body().truncated; }

  // After an answer to a body cut short: its rest is read and dropped, and the connection goes
  // on, unless more than kDiscardBound of it comes.
  void ReadRest() {
    discarding_ = true;
    discarded_ = 0;
    reading_body_ = true;
    MoveBodyDeadline();
    ReadBody();
  }
  void RestRead() {
    discarding_ = body_rest_ = false;
    parser_.reset();
    SetState(ConnState::kWaiting);
    SetDeadline(Wait::kHeader, Clock::now() + shared_->read_header_timeout);
    WaitForRequest();
  }

  // Room in the budgets for what the next `arriving` bytes may add to the kept body (framing
  // included, so perhaps a little more) past its uncounted start, unless it is already held.
  // Null when there, else the name of the budget that has no room.
  const char* HoldBody(std::size_t arriving) {
    const std::size_t kept = parser_->get().body().size;
    const std::size_t may_keep = std::min(kMaxKeptBody, kept + arriving);
    if (may_keep <= kUncountedBodyBytes) return nullptr;
    const std::size_t want = may_keep - kUncountedBodyBytes;
    if (want <= body_held_) return nullptr;
    if (const char* full = shared_->HoldBody(slot_.Entry(), want - body_held_)) return full;
    body_held_ = want;
    return nullptr;
  }

  void BodyRefused(const char* budget) {
    AddressEntry* entry = slot_.Entry();
    Shared::BodyRefused(shared_, entry != nullptr ? entry->first : peer_ip_, budget,
                        socket_.get_executor());
  }

  // Lets go of a body being read, and of its place in the budgets.
  void DropBody() {
    if (body_held_ == 0) return;
    parser_.reset();
    shared_->ReleaseBody(slot_.Entry(), std::exchange(body_held_, 0));
  }

  void Dispatch() {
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

  static void Call(Shared& shared, Exchange& ex) {
    try {
      (*shared.handler)(ex.writer, ex.req);
    } catch (const std::exception& e) {
      shared.logger.Error("http handler failed", {{"err", e.what()}});
      if (ex.writer.status == 0) ex.writer.status = 500;
    } catch (...) {
      shared.logger.Error("http handler failed");
      if (ex.writer.status == 0) ex.writer.status = 500;
    }
  }

  // On the strand, for a handler that never blocks: its answer goes out at once.
  void RunHere(std::shared_ptr<Exchange> ex) {
    ex->on_io = true;
    hold_ = shared_from_this();  // as for a worker; Finish lets go of it
    Call(*shared_, *ex);
    Finish(std::move(ex));  // nothing to send when the handler took the connection
  }

  // On a worker.
  static void RunHandler(std::shared_ptr<Exchange> ex) {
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

  // How long a write may make no progress: write_timeout, and within a drain its limit.
  std::chrono::nanoseconds WriteLimit() const {
    return shared_->shutting_down.load()
               ? std::min<std::chrono::nanoseconds>(shared_->write_timeout, kDrainWriteLimit)
               : shared_->write_timeout;
  }

  // Sends out_; then the next request, or the close. Each write that moves some bytes moves
  // the deadline on; one that moves none for the write limit ends the connection.
  void Send(bool keep) {
    writing_ = true;
    sent_ = 0;
    SetDeadline(Wait::kWrite, Clock::now() + WriteLimit());
    WriteSome(keep);
  }

  void WriteSome(bool keep) {
    socket_.async_write_some(asio::buffer(out_.data() + sent_, out_.size() - sent_),
                             [self = shared_from_this(), keep](error_code ec, std::size_t n) {
                               self->Step([&] { self->OnWritten(keep, ec, n); });
                             });
  }
  void OnWritten(bool keep, error_code ec, std::size_t n) {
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

  // A fixed error answer, then close: the connection's framing is no longer trusted.
  void Reject(int status, std::string_view text) {
    DropBody();
    out_.clear();
    StatusLine(out_, 11, status);
    AppendField(out_, "Content-Type", "text/plain; charset=utf-8");
    AppendField(out_, "Content-Length", std::to_string(text.size()));
    AppendField(out_, "Connection", "close");
    out_ += "\r\n";
    out_ += text;
    Send(false);
  }

  // Half-closes, then reads and discards for a short while before closing, so a client still
  // sending (say, an oversized header) reads our answer instead of a reset.
  void CloseGracefully() {
    if (state_ == ConnState::kClosed || state_ == ConnState::kHandedOver) return;
    SetState(ConnState::kClosed);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(Wait::kLinger, Clock::now() + std::chrono::milliseconds(500));
    Drain();
  }

  // At most kDiscardBound: past it the linger's end closes the socket, reading nothing more.
  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->Step([&] { self->OnDrained(ec, n); });
                            });
  }
  void OnDrained(error_code ec, std::size_t n) {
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

 public:
  void Close() {
    if (state_ == ConnState::kClosed || state_ == ConnState::kHandedOver) return;
    SetState(ConnState::kClosed);
    error_code ec;
    wait_ = Wait::kNone;
    timer_.cancel();
    socket_.close(ec);
    DropBody();
    hold_.reset();  // callers hold their own reference
  }

 private:
  Slot slot_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::shared_ptr<Shared> shared_;
  detail::WorkerPool& pool_;
  std::weak_ptr<detail::IoCore> core_;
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
  std::size_t sent_ = 0;        // of out_
  detail::HeaderScanner scan_;  // the look at the header or trailer so far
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

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : core(std::make_shared<detail::IoCore>(o.io_threads)),
        shared(std::make_shared<Shared>()),
        pool(std::make_unique<detail::WorkerPool>(detail::WorkerPoolOptions{
            .core_threads = std::max<std::size_t>(1, o.worker_threads),
            .max_threads = std::max(o.max_worker_threads, o.worker_threads),
            .spin_cores = SpareCores(std::max<std::size_t>(1, o.io_threads))})) {
    shared->handler = std::make_shared<const Handler>(std::move(o.handler));
    shared->never_blocks = std::move(o.never_blocks);
    shared->read_header_timeout = o.read_header_timeout;
    shared->body_idle_timeout = o.body_idle_timeout;
    shared->body_timeout = o.body_timeout;
    shared->write_timeout = o.write_timeout;
    shared->max_header_bytes = o.max_header_bytes;
    shared->max_header_fields = o.max_header_fields;
    shared->max_per_address = std::max<std::size_t>(1, o.max_connections_per_address);
    shared->max_body_bytes = o.max_body_bytes;
    shared->max_body_bytes_per_address = o.max_body_bytes / 8;
    shared->trusted_proxies = std::move(o.trusted_proxies);
    shared->logger = o.logger;
    max_connections = o.max_connections;
    descriptor_reserve = o.descriptor_reserve;
  }

  void Accept() {
    acceptor->async_accept(asio::make_strand(core->Next()), [this](error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      // A connection taken just as the listener stopped is served like those queued behind it.
      if (stop_accepting || !acceptor->is_open()) {
        if (!ec && !shared->abandoned.load()) StartConn(Admit(std::move(s)));
        return;
      }
      // Whatever happens to this connection, the loop must go on accepting.
      try {
        if (ec) {
          // Out of descriptors and the like: pause instead of spinning.
          AcceptFailed(ec);
          retry.expires_after(std::chrono::milliseconds(50));
          retry.async_wait([this](error_code tec) {
            if (!tec) Accept();
          });
          return;
        }
        StartConn(Admit(std::move(s)));
      } catch (...) {
        // The connection (out of memory) is dropped; its socket closes with it.
      }
      Accept();
    });
  }

  // A connection past a bound, or on a descriptor inside the reserve, is closed at once: the
  // descriptors left are what keeps storage, handed-over connections and other clients served.
  // Connections accepted during a drain's start are registered too, so the drain sees them.
  std::shared_ptr<Conn> Admit(tcp::socket s) {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec || s.native_handle() >= descriptor_ceiling) return nullptr;
    AddressEntry* entry = nullptr;
    if (Trusted(ep.address())) {
      if (!shared->Admit(nullptr, entry)) return nullptr;
    } else {
      const std::string key = AddressKey(ep.address());
      if (!shared->Admit(&key, entry)) return nullptr;
    }
    // Owned from here: a failure below gives the place back.
    Slot slot(shared, entry);
    auto c = std::make_shared<Conn>(std::move(s), shared, *pool, core, std::move(slot));
    MutexLock lk(shared->mu);
    shared->conns.emplace(c.get(), c);
    return c;
  }
  bool Trusted(const asio::ip::address& a) const {
    if (shared->trusted_proxies.empty()) return false;
    auto ip = ParseIP(a.to_string());
    if (!ip) return false;
    const IPAddr unmapped = ip->Unmap();
    return std::any_of(shared->trusted_proxies.begin(), shared->trusted_proxies.end(),
                       [&](const IPPrefix& p) { return p.Contains(*ip) || p.Contains(unmapped); });
  }

  static void StartConn(std::shared_ptr<Conn> c) {
    if (c) asio::dispatch(c->Executor(), [c] { c->Start(); });
  }

  // Failures come in storms (out of descriptors fails every accept): one record a second at
  // most, counting those it stands for.
  void AcceptFailed(const error_code& ec) {
    ++accept_failures;
    auto now = std::chrono::steady_clock::now();
    if (accept_logged && now - *accept_logged < std::chrono::seconds(1)) return;
    shared->logger.Warn("http accept failed",
                        {{"err", ec.message()}, {"count", std::exchange(accept_failures, 0)}});
    accept_logged = now;
  }

  // The descriptor limit fixes the bound on connections (when none was given) and the
  // descriptor number past which a new connection is closed.
  void SetBounds() {
    std::size_t limit = std::numeric_limits<int>::max();
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < limit) {
      limit = static_cast<std::size_t>(rl.rlim_cur);
    }
    std::size_t reserve =
        descriptor_reserve != 0 ? descriptor_reserve : std::max<std::size_t>(64, limit / 8);
    std::size_t ceiling = limit > reserve ? limit - reserve : 0;
    descriptor_ceiling = static_cast<int>(ceiling);
    MutexLock lk(shared->mu);
    shared->max_connections = max_connections != 0 ? max_connections : ceiling;
  }

  void RunIo(asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        shared->logger.Error("http server internal error", {{"err", e.what()}});
      } catch (...) {
        shared->logger.Error("http server internal error");
      }
    }
  }

  // Runs `fn` with each connection on its strand; with `wait`, returns once every call ran.
  template <class Fn>
  void EachConn(Fn fn, bool wait = false) {
    std::vector<std::shared_ptr<Conn>> list;
    {
      MutexLock lk(shared->mu);
      for (auto& [p, w] : shared->conns) {
        if (auto c = w.lock()) list.push_back(std::move(c));
      }
    }
    auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(list.size()));
    for (auto& c : list) {
      asio::post(c->Executor(), [c, fn, left] {
        try {
          fn(*c);
        } catch (...) {
        }
        left->count_down();
      });
    }
    if (wait) left->wait();
  }

  // The first steps of both Shutdown and destruction: Serve returns, new connections are
  // refused, and the listening socket is closed (on an I/O thread, which owns it).
  void StopAccepting() {
    bool running;
    {
      MutexLock lk(serve_mu);
      closed = true;
      running = !threads.empty();
    }
    serve_cv.NotifyAll();
    if (!running) {
      MutexLock lk(shared->mu);
      shared->shutting_down = true;
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    asio::post(Main(), [this, done] {
      error_code ec;
      stop_accepting = true;
      // Clients already in the listen queue may have sent their requests: they are taken in
      // and served like the connections already open, not reset with the listener.
      // They start once the listener is closed, so none can end before new connections are
      // refused.
      std::vector<std::shared_ptr<Conn>> queued;
      if (acceptor && acceptor->is_open() && !shared->abandoned.load()) {
        acceptor->non_blocking(true, ec);
        for (int i = 0; !ec && i < 4096; ++i) {
          tcp::socket sock(asio::make_strand(core->Next()));
          acceptor->accept(sock, ec);
          if (ec) break;
          try {
            if (auto c = Admit(std::move(sock))) queued.push_back(std::move(c));
          } catch (...) {
          }
        }
      }
      if (acceptor) acceptor->close(ec);
      retry.cancel();
      {
        // Only now: a connection that sees it closes when idle, and none may close while new
        // ones are still let in.
        MutexLock lk(shared->mu);
        shared->shutting_down = true;
      }
      for (auto& c : queued) StartConn(std::move(c));
      done->set_value();
    });
    done->get_future().wait();
  }

  // The context of the listening socket.
  asio::io_context& Main() { return *core->contexts.front(); }

  bool AllStopped() const {
    return std::all_of(core->contexts.begin(), core->contexts.end(),
                       [](const auto& io) { return io->stopped(); });
  }

  std::shared_ptr<detail::IoCore> core;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<detail::WorkerPool> pool;
  std::size_t max_connections = 0, descriptor_reserve = 0;  // as given; fixed at Start
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry{Main()};
  int descriptor_ceiling = 0;
  bool stop_accepting = false;      // on the listener's thread
  std::size_t accept_failures = 0;  // on the listener's thread, since the last record
  std::optional<std::chrono::steady_clock::time_point> accept_logged;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Mutex serve_mu;
  CondVar serve_cv;  // Serve waits on it for `closed`
  std::vector<std::thread> threads BRIMOTH_GUARDED_BY(serve_mu);
  std::string local BRIMOTH_GUARDED_BY(serve_mu);
  bool started BRIMOTH_GUARDED_BY(serve_mu) = false;
  bool closed BRIMOTH_GUARDED_BY(serve_mu) = false;  // Shutdown was called
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Status Server::Start(Listener listener) {
  Impl& s = *impl_;
  {
    MutexLock lk(s.serve_mu);
    if (s.closed) return Fail(ErrServerClosed);
    if (s.started) return Fail(Error::New("net: server already started"));
    s.started = true;
  }
  if (!listener.IsOpen()) return Fail(Error::New("net: listener is closed"));
  try {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Fail(Error::New("net: listener: cannot read its address"));
    }
    tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    std::string local = listener.LocalAddress();
    s.acceptor.emplace(s.Main());
    error_code ec;
    s.acceptor->assign(protocol, listener.Release(), ec);
    if (ec) return Fail(Error::New("net: listener: " + ec.message()));
    for (auto& io : s.core->contexts) s.work.emplace_back(io->get_executor());
    s.SetBounds();
    asio::post(s.Main(), [impl = impl_.get()] { impl->Accept(); });
    // Under serve_mu: a Shutdown that came meanwhile has seen no threads to stop.
    MutexLock lk(s.serve_mu);
    if (s.closed) {
      s.acceptor.reset();
      s.work.clear();
      return Fail(ErrServerClosed);
    }
    s.local = std::move(local);
    for (auto& io : s.core->contexts) {
      s.threads.emplace_back([impl = impl_.get(), ctx = io.get()] { impl->RunIo(*ctx); });
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("net: start: ") + e.what()));
  }
  return Ok();
}

Status Server::Serve(Listener listener) {
  BRIMOTH_RETURN_IF_ERROR(Start(std::move(listener)));
  MutexLock lk(impl_->serve_mu);
  while (!impl_->closed) impl_->serve_cv.Wait(impl_->serve_mu);
  return Fail(ErrServerClosed);
}

std::string Server::LocalAddress() const {
  MutexLock lk(impl_->serve_mu);
  return impl_->local;
}

Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.StopAccepting();
  // Waited for: a connection whose request has just arrived counts as busy only once its
  // strand has looked.
  s.EachConn([](Conn& c) { c.DrainBegins(); }, true);
  // A WebSocket whose peer has not yet said who it is would hold the stop for as long as its
  // handler waits for that; anyone can open one.
  s.core->AbortUnauthenticated();

  auto wake = ctx.OnDone([&s] {
    MutexLock lk(s.shared->mu);
    s.shared->cv.NotifyAll();
  });
  MutexLock lk(s.shared->mu);
  while (s.shared->active.load() != 0 && !ctx.Done()) s.shared->cv.Wait(s.shared->mu);
  if (s.shared->active.load() == 0) return Ok();
  lk.Unlock();
  s.shared->abandoned = true;
  s.EachConn([](Conn& c) { c.ForceClose(); });
  return Fail(ctx.Err().error());
}

Server::~Server() {
  Impl& s = *impl_;
  s.shared->abandoned = true;
  s.StopAccepting();
  std::vector<std::thread> threads;
  {
    // Closed by StopAccepting: no thread is added any more.
    MutexLock lk(s.serve_mu);
    threads = std::move(s.threads);
  }
  if (!threads.empty()) {
    s.EachConn([](Conn& c) { c.ForceClose(); });
    s.core->AbortHandedOver();
    s.work.clear();
    // The closed connections' pending operations finish quickly; anything that keeps a
    // context busy beyond that (a handed-over socket still in use) is stopped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!s.AllStopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& io : s.core->contexts) io->stop();
    for (auto& t : threads) t.join();
    // What a stopped context still holds would keep it, and the sockets in it, forever.
    for (auto& io : s.core->contexts) io->Shutdown();
  }
  {
    WriterLock lk(s.shared->io_mu);
    s.shared->io_alive = false;
  }
  s.acceptor.reset();
  if (s.shared->running_handlers.load() == 0) {
    s.pool->Join();
  } else {
    // A handler that outlived a failed drain: let it finish on its own; it holds only shared
    // state, and the pool's threads end once it is done.
    s.pool->Detach();
  }
}

}  // namespace brimoth::net
