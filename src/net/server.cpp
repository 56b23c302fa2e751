// The server: its I/O threads and workers, the accept loop with its bounds on descriptors, and
// the stop (drain or destruction). Each connection is a detail::Conn (internal/conn.hpp).
#include "src/net/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/base/ip.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/internal/bounds.hpp"
#include "src/net/internal/conn.hpp"
#include "src/net/internal/peer_address.hpp"
#include "src/net/internal/upgraded_conn.hpp"
#include "src/net/internal/worker_pool.hpp"

namespace brimoth::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::AddressEntry;
using detail::Conn;
using detail::Shared;
using detail::Slot;

namespace {

// The cores this process may run on that its I/O threads leave, for workers to spin on.
std::size_t SpareCores(std::size_t io_threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = ::sched_getaffinity(0, sizeof(set), &set) == 0
                          ? static_cast<std::size_t>(CPU_COUNT(&set))
                          : std::max(1u, std::thread::hardware_concurrency());
  return cores > io_threads ? cores - io_threads : 0;
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : core(std::make_shared<detail::IoCore>(o.io_threads)),
        shared(std::make_shared<Shared>(o)),
        pool(std::make_unique<detail::WorkerPool>(detail::WorkerPoolOptions{
            .core_threads = std::max<std::size_t>(1, o.worker_threads),
            .max_threads = std::max(o.max_worker_threads, o.worker_threads),
            .spin_cores = SpareCores(std::max<std::size_t>(1, o.io_threads))})) {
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
      if (!shared->bounds.Admit(nullptr, entry)) return nullptr;
    } else {
      const std::string key = detail::AddressKey(ep.address());
      if (!shared->bounds.Admit(&key, entry)) return nullptr;
    }
    // Owned from here: a failure below gives the place back.
    Slot slot(Shared::BoundsOf(shared), entry);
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
    shared->bounds.SetMaxConnections(max_connections != 0 ? max_connections : ceiling);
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
