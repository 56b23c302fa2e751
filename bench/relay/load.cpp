// The relay load run against brimoth_relay_bench_server (run.sh starts both). Every figure is
// printed beside the baseline it is judged against, measured in the same run: the fleet's
// authentications beside warm replays of the same chains taken before and after each burst,
// sessions beside the server's plain WebSocket echo on the same I/O threads, the two driven in
// turn (--seconds each; round trips in quarter-second turns within that). Each comparison is
// made --rounds times over and reported as the median of its rounds with their spread; the
// figures judged against targets close the run.
// Usage: brimoth_relay_load --port P [--workspaces N] [--nodes N] [--chain N] [--threads N]
//                           [--seconds N] [--rounds N] [--scale-seconds N] [--scale-sessions N]
//                           [--scale-users N] [--pg-opens N] [scenario...]
// Scenarios, in this order whatever the order given: nodes (the fleet connects, --rounds times
// over; one push; the idle fleet's size; always run, the others need the fleet), bulk, small,
// latency, stalled, scale; and pg (session opens against a server over PostgreSQL), only when
// named. Default: all but pg. The exit status is 1 when any frame was lost, reordered or
// crossed, or a session or node failed.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/relay/fleet.hpp"
#include "bench/relay/load_client.hpp"

namespace brimoth::relaybench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Args {
  std::uint16_t port = 0;
  FleetShape shape;
  int threads = 2;
  int seconds = 2;
  int rounds = 3;  // drives of each side of a comparison, in turn
  int scaleSeconds = 120;
  int scaleSessions = 10000;
  int scaleUsers = 313;
  int pgOpens = 2000;
  std::set<std::string> scenarios;
  bool wants(const std::string& s) const { return scenarios.empty() || scenarios.count(s) > 0; }
};

// The client's threads, each running an event loop of its own until the object goes. While a
// drive runs they poll without sleeping: on loopback the sender of a message pays for waking the
// thread that receives it, so a client whose threads sleep between messages adds the cost of
// waking them to the server's CPU time, and more of it the less busy the client is (a relayed
// round trip wakes a node and a browser, an echoed one the browser only). The time a thread
// spends polling an empty loop is counted apart, and left out of the client's CPU figure (see
// AtWork).
class Runtime {
 public:
  explicit Runtime(int threads) {
    for (int i = 0; i < std::max(1, threads); ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& l : loops_) {
      threads_.emplace_back([this, loop = l.get()] {
        while (!loop->io.stopped()) {
          if (!spin_.load(std::memory_order_relaxed)) {
            loop->io.run_one_for(std::chrono::milliseconds(1));
            continue;
          }
          const auto t0 = steady::now();
          if (loop->io.poll() == 0) {
            loop->idleNS.fetch_add(SteadyNS(steady::now()) - SteadyNS(t0),
                                   std::memory_order_relaxed);
          }
        }
      });
    }
  }
  ~Runtime() {
    for (auto& l : loops_) {
      l->guard.reset();
      l->io.stop();
    }
    for (auto& t : threads_) t.join();
  }
  // The loops in turn, one per call: peers spread evenly over the threads.
  LoopExecutor executor() { return loops_[next_++ % loops_.size()]->io.get_executor(); }

  // Polling without sleeping, from a drive's start to its end.
  void Spin(bool on) { spin_.store(on, std::memory_order_relaxed); }

  // Each loop thread's CPU seconds and the wall seconds it spent polling an empty loop.
  struct Sample {
    std::vector<double> cpu, idle;
  };
  Sample Take() const {
    Sample s;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      timespec t{};
      clockid_t id;
      if (pthread_getcpuclockid(const_cast<std::thread&>(threads_[i]).native_handle(), &id) == 0) {
        clock_gettime(id, &t);
      }
      s.cpu.push_back(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
      s.idle.push_back(static_cast<double>(loops_[i]->idleNS.load(std::memory_order_relaxed)) /
                       1e9);
    }
    return s;
  }
  // The loop threads' CPU seconds at work between two samples `seconds` apart: a thread's CPU
  // time less the share of it that went to polling empty loops (a thread descheduled while it
  // polls is idle by the wall clock and not by its CPU time, so the share is taken from the
  // wall clock and applied to the CPU time); and their CPU seconds in all.
  static std::pair<double, double> AtWork(const Sample& a, const Sample& b, double seconds) {
    double work = 0, all = 0;
    for (std::size_t i = 0; i < a.cpu.size(); ++i) {
      const double cpu = b.cpu[i] - a.cpu[i];
      const double idle = std::clamp((b.idle[i] - a.idle[i]) / seconds, 0.0, 1.0);
      work += cpu * (1 - idle);
      all += cpu;
    }
    return {work, all};
  }

 private:
  struct Loop {
    asio::io_context io{1};  // one thread runs it
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::atomic<std::int64_t> idleNS{0};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> spin_{false};
};

double Number(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  auto* x = v.as_object().if_contains(key);
  if (!x) return -1;
  if (x->is_double()) return x->as_double();
  if (x->is_int64()) return static_cast<double>(x->as_int64());
  if (x->is_uint64()) return static_cast<double>(x->as_uint64());
  return -1;
}

// Waits until `done` holds or `limit` passes; whether it held.
template <class Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit) {
  const auto until = steady::now() + limit;
  while (!done()) {
    if (steady::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]);
}

// A figure over the rounds of a comparison: its median, and the lowest and highest round.
struct OverRounds {
  double median = 0, low = 0, high = 0;
  std::size_t n = 0;
};
OverRounds Over(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
          v.size()};
}
// "0.93x (0.91-0.95 over 3 rounds)", with `unit` after each value.
std::string Show(const OverRounds& o, const char* unit = "x", int decimals = 2) {
  char buf[120];
  std::snprintf(buf, sizeof(buf), "%.*f%s (%.*f-%.*f%s over %zu rounds)", decimals, o.median, unit,
                decimals, o.low, decimals, o.high, unit, o.n);
  return buf;
}
using Browsers = std::vector<std::shared_ptr<BrowserClient>>;

// Counts coroutines that ended; shared with them, so a straggler never outlives it.
struct Done {
  std::atomic<std::size_t> n{0};
};

// The fleet and the browsers of the run, on the client's threads.
struct Run {
  explicit Run(const Args& a) : args(a), rt(a.threads) {}

  const Args& args;
  Runtime rt;
  std::vector<std::shared_ptr<NodeClient>> nodes;
  std::uint32_t nextTag = 1;
  int failures = 0;
  std::size_t nextNode = 0;  // the first node no scenario has taken yet
  // The per-frame figures, printed again at the end in the order they are judged in.
  enum Figure { kSmall, kLatency, kAuth, kBulk };
  std::map<Figure, std::string> summary;
  int clientCpus = 1;  // the CPUs this process may run on
  int serverCpus = 1;  // and the bench server's

  // The next `count` nodes holding auth_ok that no earlier scenario took (0: all that are
  // left), so that each scenario's sessions meet nodes of their own, whatever the fleet's size;
  // nothing (and a failed check) when the fleet has too few left.
  std::optional<std::vector<std::size_t>> take(std::size_t count, const char* scenario) {
    if (count == 0) count = nodes.size() - std::min(nodes.size(), nextNode);
    std::vector<std::size_t> out;
    for (; nextNode < nodes.size() && out.size() < count; ++nextNode) {
      if (nodes[nextNode]->authed) out.push_back(nextNode);
    }
    if (out.size() == count && !out.empty()) return out;
    std::printf(
        "%s: NOT RUN: it needs %zu nodes holding auth_ok of its own, the fleet of %zu "
        "had %zu left\n",
        scenario, count, nodes.size(), out.size());
    ++failures;
    return std::nullopt;
  }
};

// ----- nodes ----------------------------------------------------------------------------------

// One burst: the whole fleet connects at once (fresh clients), between two takes of the warm
// replay baseline.
struct Burst {
  std::size_t ok = 0, total = 0;
  bool settled = true;
  double seconds = 0;  // first connect to the last auth_ok
  double cpu = 0;      // the server's CPU seconds meanwhile
  // Warm replays per second on one thread (on each server CPU in turn, averaged), the mean of
  // before and after.
  double solo = 0;
  double soloBefore = 0, soloAfter = 0;
  double soloCpu = 0;  // per CPU-second of that thread
  double side = 0;     // per second and thread, as many threads at once as the executor has
  double authPerS() const { return static_cast<double>(ok) / seconds; }
};

Burst ConnectFleet(Run& run, double executorThreads, bool inMemory) {
  const Args& a = run.args;
  // The baseline, before and after the burst: one thread alone, and as many threads at once as
  // the executor has (which shows what the replay itself loses to running beside another).
  const std::string parallel =
      "/bench/replay?n=60&threads=" + std::to_string(static_cast<int>(executorThreads));
  boost::json::value soloBefore, parallelBefore;
  if (inMemory) {
    soloBefore = Control(a.port, "POST", "/bench/replay?n=60");
    parallelBefore = Control(a.port, "POST", parallel);
  }
  auto& nodes = run.nodes;
  nodes.clear();
  for (int w = 0; w < a.shape.workspaces; ++w) {
    for (int n = 0; n < a.shape.nodesPerWorkspace; ++n) {
      nodes.push_back(std::make_shared<NodeClient>(run.rt.executor(), w, n));
    }
  }
  Burst b;
  b.total = nodes.size();
  const auto burstStart = Control(a.port, "GET", "/bench/stats");
  const auto t0 = steady::now();
  for (auto& n : nodes) {
    asio::co_spawn(
        n->peer->Executor(), [n, port = a.port] { return n->Run(port); }, asio::detached);
  }
  auto settled = [&] {
    std::size_t k = 0;
    for (auto& n : nodes) k += (n->authed || n->failed) ? 1 : 0;
    return k == b.total;
  };
  b.settled = WaitFor(settled, 300s);
  const auto burstEnd = Control(a.port, "GET", "/bench/stats");
  std::int64_t last = 0;
  for (auto& n : nodes) {
    if (n->authed) {
      ++b.ok;
      last = std::max(last, n->authOKAtNS.load());
    } else if (n->failed) {
      std::fprintf(stderr, "node %d/%d: %s\n", n->workspace, n->index, n->failure.c_str());
    }
  }
  b.seconds = static_cast<double>(last - SteadyNS(t0)) / 1e9;
  b.cpu = Number(burstEnd, "cpu_s") - Number(burstStart, "cpu_s");
  if (!inMemory) return b;
  const auto soloAfter = Control(a.port, "POST", "/bench/replay?n=60");
  const auto parallelAfter = Control(a.port, "POST", parallel);
  auto mean = [](const boost::json::value& x, const boost::json::value& y, std::string_view key) {
    return (Number(x, key) + Number(y, key)) / 2;
  };
  b.solo = mean(soloBefore, soloAfter, "replays_per_s");
  b.soloBefore = Number(soloBefore, "replays_per_s");
  b.soloAfter = Number(soloAfter, "replays_per_s");
  b.soloCpu = mean(soloBefore, soloAfter, "replays_per_cpu_s");
  b.side = mean(parallelBefore, parallelAfter, "replays_per_s");
  return b;
}

// Closes every node of the fleet and waits until each socket has ended, for `limit` at most.
void DisconnectFleet(Run& run, std::chrono::milliseconds limit) {
  for (auto& n : run.nodes) n->peer->Close();
  WaitFor(
      [&] {
        return std::all_of(run.nodes.begin(), run.nodes.end(),
                           [](auto& n) { return n->peer->CloseCode() != 0 || !n->authed; });
      },
      limit);
}

// The fleet connects at once, `rounds` times over (each time after the last one has gone, so a
// burst meets the server as a fleet that reconnects after a restart would); then the push to
// one workspace's nodes, and the resident size of the idle fleet.
int Nodes(Run& run) {
  const Args& a = run.args;
  const auto before = Control(a.port, "GET", "/bench/stats");
  if (before.is_null()) {
    std::fprintf(stderr, "no bench server on port %u\n", a.port);
    return 1;
  }
  const double executorThreads = Number(before, "executor_threads");
  run.serverCpus = std::max(1, static_cast<int>(Number(before, "cpus")));
  const auto* database = before.as_object().if_contains("database");
  const bool inMemory = !(database && database->is_bool() && database->as_bool());
  if (!inMemory) {
    // The fleet the session opens need; its figures are those over memory.
    const Burst b = ConnectFleet(run, executorThreads, false);
    std::printf(
        "nodes: %zu of %zu hold auth_ok %.2f s after the first connect (over "
        "PostgreSQL)\n",
        b.ok, b.total, b.seconds);
    if (b.ok != b.total) ++run.failures;
    return b.ok == b.total ? 0 : 1;
  }
  std::printf(
      "nodes: %d of %d workspaces, chains of %d entries; server: %g executor threads, "
      "%g I/O threads\n",
      a.shape.workspaces * a.shape.nodesPerWorkspace, a.shape.workspaces, a.shape.chainLength,
      executorThreads, Number(before, "io_threads"));
  std::vector<double> byThread, byCpu, bySide;
  std::size_t ok = 0, total = 0;
  for (int i = 0; i < a.rounds; ++i) {
    if (i > 0) DisconnectFleet(run, 30s);
    const Burst b = ConnectFleet(run, executorThreads, true);
    const double perThread = b.authPerS() / executorThreads;
    byThread.push_back(perThread / b.solo);
    bySide.push_back(perThread / b.side);
    byCpu.push_back((static_cast<double>(b.ok) / b.cpu) / b.soloCpu);
    ok = b.ok;
    total = b.total;
    if (b.ok != b.total) ++run.failures;
    std::printf(
        "auth: round %d: %zu of %zu hold auth_ok %.2f s after the first connect%s: %.0f "
        "auth/s, %.0f per executor thread; server CPU %.2f s (%.0f auth per CPU-s); warm "
        "replays %.0f/s on one thread, on each server CPU in turn (%.0f before, %.0f after; "
        "%.0f per CPU-s), %.0f/s per thread on %g at once\n",
        i + 1, b.ok, b.total, b.seconds, b.settled ? "" : " (some never settled)", b.authPerS(),
        perThread, b.cpu, static_cast<double>(b.ok) / b.cpu, b.solo, b.soloBefore, b.soloAfter,
        b.soloCpu, b.side, executorThreads);
  }
  const auto ratio = Over(byThread);
  std::printf(
      "auth: ratio per executor thread / one-thread warm replays: %s (target >= 0.80x); "
      "/ replays per thread on %g at once: %s; by CPU, auth per server CPU-s / replays "
      "per CPU-s: %s\n",
      Show(ratio).c_str(), executorThreads, Show(Over(bySide)).c_str(), Show(Over(byCpu)).c_str());
  char line[400];
  std::snprintf(line, sizeof(line),
                "node authentications per executor thread-second: %s the warm replays per "
                "second on one thread (target >= 0.80x); by server CPU %s",
                Show(ratio).c_str(), Show(Over(byCpu)).c_str());
  run.summary[Run::kAuth] = line;

  // One UpdateHead to the nodes of a workspace, a few times over different workspaces (over
  // storage in memory only: the bench server appends there).
  auto& nodes = run.nodes;
  std::vector<double> lastHeld, returned;
  const int pushes = std::min(a.shape.workspaces, 5);
  for (int w = 0; w < pushes; ++w) {
    auto pushed = Control(a.port, "POST", "/bench/push?ws=" + std::to_string(w));
    const auto seq = static_cast<std::int64_t>(Number(pushed, "seq"));
    const auto start = static_cast<std::int64_t>(Number(pushed, "t0_ns"));
    std::vector<NodeClient*> of;
    for (auto& n : nodes) {
      if (n->workspace == w && n->authed) of.push_back(n.get());
    }
    const bool all = WaitFor(
        [&] {
          return std::all_of(of.begin(), of.end(),
                             [&](NodeClient* n) { return n->lastSeq.load() >= seq; });
        },
        10s);
    std::int64_t latest = 0;
    for (auto* n : of) latest = std::max(latest, n->lastSeqAtNS.load());
    if (!all || seq < 0 || Number(pushed, "ok") == 0) {
      std::printf("push: workspace %d: not every node got seq %lld\n", w,
                  static_cast<long long>(seq));
      ++run.failures;
      continue;
    }
    lastHeld.push_back(static_cast<double>(latest - start) / 1e6);
    returned.push_back(Number(pushed, "update_head_ns") / 1e6);
  }
  std::printf(
      "push: UpdateHead to the last of %d nodes holding the entry: median %.1f ms, max "
      "%.1f ms over %zu rounds (UpdateHead returned after %.1f ms)\n",
      a.shape.nodesPerWorkspace, Median(lastHeld),
      lastHeld.empty() ? 0 : *std::max_element(lastHeld.begin(), lastHeld.end()), lastHeld.size(),
      Median(returned));

  // Idle: the fleet connected, nothing moving for a while.
  std::this_thread::sleep_for(2s);
  const auto idle = Control(a.port, "GET", "/bench/stats");
  const auto trimmed = Control(a.port, "GET", "/bench/stats?trim=1");
  const double grown = Number(idle, "rss_kb") - Number(before, "rss_kb");
  const double live = Number(trimmed, "rss_kb") - Number(before, "rss_kb");
  std::printf(
      "rss: server %.1f MiB idle with the fleet, %.1f MiB before it: %.1f KiB per idle "
      "node; %.1f KiB once the allocator gives free pages back\n",
      Number(idle, "rss_kb") / 1024, Number(before, "rss_kb") / 1024,
      grown / static_cast<double>(ok), live / static_cast<double>(ok));
  return ok == total ? 0 : 1;
}

// ----- sessions -------------------------------------------------------------------------------

// Opens `n` browsers, browser i at paths[i] (none when empty: it had no ticket), at most 256
// opening at a time; browser i on loops[i] when given, else on the client's loops in turn.
Browsers Connect(Run& run, const std::vector<std::string>& paths,
                 const std::vector<LoopExecutor>& loops = {}) {
  const Args& a = run.args;
  const std::size_t n = paths.size();
  Browsers out;
  auto opened = std::make_shared<Done>();
  auto refused = std::make_shared<Done>();
  for (std::size_t i = 0; i < n; ++i) {
    auto b = std::make_shared<BrowserClient>(i < loops.size() ? loops[i] : run.rt.executor(),
                                             run.nextTag++);
    out.push_back(b);
    if (paths[i].empty()) {
      ++refused->n;
      continue;
    }
    WaitFor([&] { return i - opened->n - refused->n < 256; }, 30s);
    asio::co_spawn(
        b->peer->Executor(),
        [b, path = paths[i], port = a.port, opened, refused]() -> asio::awaitable<void> {
          const bool ok = co_await b->Open(port, path);
          ++(ok ? opened : refused)->n;
        },
        asio::detached);
  }
  WaitFor([&] { return opened->n + refused->n == n; }, 120s);
  if (refused->n > 0) {
    std::fprintf(stderr, "%zu of %zu sessions could not be opened\n", refused->n.load(), n);
    ++run.failures;
  }
  return out;
}

// `n` sockets to the server's plain echo.
Browsers OpenEcho(Run& run, std::size_t n) {
  return Connect(run, std::vector<std::string>(n, "/echo"));
}

// Opens one session per entry of `on` (node indexes into the fleet) for user prefix+(i % users).
Browsers Open(Run& run, const std::vector<std::size_t>& on, const std::string& prefix, int users,
              std::vector<Ticket>* tickets = nullptr) {
  const std::size_t n = on.size();
  std::vector<std::optional<Ticket>> got(n);
  // Tickets over plain HTTP, a few threads at once.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) {
        got[i] = GetTicket(run.args.port, prefix + std::to_string(static_cast<int>(i) % users),
                           run.nodes[on[i]]->ID());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<std::string> paths;
  // A session's browser shares its node's loop: a relayed round trip comes back to the thread
  // that sent it, as an echoed one does.
  std::vector<LoopExecutor> loops;
  for (std::size_t i = 0; i < n; ++i) {
    if (!got[i]) std::fprintf(stderr, "no ticket for session %zu\n", i);
    paths.push_back(got[i] ? "/v1/session?ticket=" + got[i]->ticket : "");
    if (tickets) tickets->push_back(got[i].value_or(Ticket{}));
    loops.push_back(run.nodes[on[i]]->peer->Loop());
  }
  return Connect(run, paths, loops);
}

// Whether every browser kept its session whole; prints the first few that did not.
bool Intact(Run& run, const Browsers& bs, const char* what) {
  int bad = 0;
  for (auto& b : bs) {
    if (!b->broken) continue;
    if (bad++ < 5) std::printf("integrity: %s session %u: %s\n", what, b->tag, b->why.c_str());
  }
  if (bad > 0) {
    std::printf("integrity: %s: %d of %zu sessions FAILED\n", what, bad, bs.size());
    ++run.failures;
  }
  return bad == 0;
}

void CloseAll(const Browsers& bs) {
  for (auto& b : bs) b->peer->Close();
  WaitFor(
      [&] {
        return std::all_of(bs.begin(), bs.end(), [](auto& b) { return b->peer->CloseCode() != 0; });
      },
      10s);
}

double ClientCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Drive {
  double seconds = 0, cpu = 0;
  double clientCpu = 0;  // this process's CPU seconds at work (not polling), for telling a busy
                         // client apart
  std::uint64_t frames = 0, bytes = 0;
  std::vector<std::int64_t> rtts;
};

// Every browser runs `body` at once; the server's CPU is read around them. A browser may be
// driven again: only what this drive moved counts.
template <class Body>
Drive DriveAll(Run& run, const Browsers& bs, std::chrono::milliseconds length, Body body) {
  std::uint64_t frames0 = 0, bytes0 = 0;
  for (auto& b : bs) {
    frames0 += b->received;
    bytes0 += b->bytes;
  }
  const auto s0 = Control(run.args.port, "GET", "/bench/stats");
  run.rt.Spin(true);
  const double c0 = ClientCpu();
  const auto loops0 = run.rt.Take();
  const auto t0 = steady::now();
  auto done = std::make_shared<Done>();
  std::vector<std::shared_ptr<std::vector<std::int64_t>>> rtts;
  for (auto& b : bs) {
    auto r = std::make_shared<std::vector<std::int64_t>>();
    rtts.push_back(r);
    asio::co_spawn(
        b->peer->Executor(),
        [b, r, done, body, until = t0 + length]() -> asio::awaitable<void> {
          co_await body(*b, until, r.get());
          ++done->n;
        },
        asio::detached);
  }
  if (!WaitFor([&] { return done->n == bs.size(); }, length + 30s)) {
    for (auto& b : bs) b->Abandon();
    WaitFor([&] { return done->n == bs.size(); }, 10s);
  }
  Drive d;
  d.seconds = std::chrono::duration<double>(steady::now() - t0).count();
  const auto loops1 = run.rt.Take();
  const auto [work, loopCpu] = Runtime::AtWork(loops0, loops1, d.seconds);
  // The loops' work and everything else the process did (tickets, control requests).
  d.clientCpu = work + std::max(0.0, ClientCpu() - c0 - loopCpu);
  run.rt.Spin(false);
  d.cpu = Number(Control(run.args.port, "GET", "/bench/stats"), "cpu_s") - Number(s0, "cpu_s");
  for (auto& b : bs) {
    d.frames += b->received;
    d.bytes += b->bytes;
  }
  d.frames -= frames0;
  d.bytes -= bytes0;
  if (done->n == bs.size()) {
    for (auto& r : rtts) d.rtts.insert(d.rtts.end(), r->begin(), r->end());
  }
  return d;
}

// `more` added to `d`: two slices of one drive.
void Add(Drive& d, Drive more) {
  d.seconds += more.seconds;
  d.cpu += more.cpu;
  d.clientCpu += more.clientCpu;
  d.frames += more.frames;
  d.bytes += more.bytes;
  d.rtts.insert(d.rtts.end(), more.rtts.begin(), more.rtts.end());
}

// The plain echo's drive and the relay's in turn, `rounds` times, so that a change in the
// machine's load meets both sides alike; each round's pair (echo, relay). With `slices` above
// one, each side's drive of a round is taken in that many slices, the two sides' slices in turn:
// a machine whose speed changes from second to second (as a virtual machine's does, by half
// again) then meets both sides alike within the round too.
template <class Body>
std::vector<std::pair<Drive, Drive>> Alternate(Run& run, const Browsers& echo,
                                               const Browsers& relay, Body body, int slices = 1) {
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::seconds(run.args.seconds)) /
                      std::max(1, slices);
  std::vector<std::pair<Drive, Drive>> rounds;
  for (int i = 0; i < run.args.rounds; ++i) {
    Drive e, r;
    for (int k = 0; k < std::max(1, slices); ++k) {
      Add(e, DriveAll(run, echo, length, body));
      Add(r, DriveAll(run, relay, length, body));
    }
    rounds.emplace_back(std::move(e), std::move(r));
  }
  return rounds;
}

// Session i on node nodes[i % nodes.size()].
std::vector<std::size_t> Spread(std::size_t sessions, const std::vector<std::size_t>& nodes) {
  std::vector<std::size_t> on;
  for (std::size_t i = 0; i < sessions; ++i) on.push_back(nodes[i % nodes.size()]);
  return on;
}

template <class F>
std::vector<double> PerRound(const std::vector<std::pair<Drive, Drive>>& rounds, F f) {
  std::vector<double> out;
  for (const auto& [e, r] : rounds) out.push_back(f(e, r));
  return out;
}

// "client at work at most 0.93 of 4 threads in a round (echo 0.90)", polling left out,
// marked when the client's threads (or its CPUs, when fewer) were nearly all at work in a round:
// a figure measured so may be the client's limit rather than the server's.
std::string ClientUse(const Run& run, const std::vector<std::pair<Drive, Drive>>& rounds) {
  double relay = 0, echo = 0;
  for (const auto& [e, r] : rounds) {
    relay = std::max(relay, r.clientCpu / r.seconds);
    echo = std::max(echo, e.clientCpu / e.seconds);
  }
  const double busiest = std::max(relay, echo);
  const int capacity = std::min(run.args.threads, run.clientCpus);
  char buf[200];
  std::snprintf(buf, sizeof(buf),
                "client at work at most %.2f of %d threads on %d CPUs in a round (echo %.2f)%s",
                relay, run.args.threads, run.clientCpus, echo,
                busiest > 0.85 * capacity ? " (THE CLIENT MAY BE THE LIMIT)" : "");
  return buf;
}

// Server CPU-seconds per second over the rounds, relay and echo: how busy the server was.
std::string ServerUse(const Run& run, const std::vector<std::pair<Drive, Drive>>& rounds) {
  const auto relay =
      Over(PerRound(rounds, [](const Drive&, const Drive& r) { return r.cpu / r.seconds; }));
  const auto echo =
      Over(PerRound(rounds, [](const Drive& e, const Drive&) { return e.cpu / e.seconds; }));
  char buf[160];
  std::snprintf(buf, sizeof(buf), "server CPU-s per s %.2f (echo %.2f) of %d CPUs", relay.median,
                echo.median, run.serverCpus);
  return buf;
}

// 64 KiB frames, one in flight per session, against the plain echo on as many connections.
void Bulk(Run& run) {
  const auto nodes = run.take(16, "bulk");
  if (!nodes) return;
  for (std::size_t count : {std::size_t{1}, std::size_t{16}}) {
    auto echo = OpenEcho(run, count);
    auto sessions = Open(run, Spread(count, *nodes), "u_bulk" + std::to_string(count) + "_",
                         static_cast<int>(count));
    const auto rounds = Alternate(run, echo, sessions, [](BrowserClient& b, auto until, auto*) {
      return b.Echo(64 * 1024, 1, until);
    });
    Intact(run, echo, "bulk echo");
    Intact(run, sessions, "bulk");
    CloseAll(echo);
    CloseAll(sessions);
    const double mib = 1 << 20;
    auto rate = [mib](const Drive& d) { return static_cast<double>(d.bytes) / d.seconds / mib; };
    auto perCpu = [mib](const Drive& d) { return static_cast<double>(d.bytes) / d.cpu / mib; };
    const auto bySecond =
        Over(PerRound(rounds, [&](const Drive& e, const Drive& r) { return rate(r) / rate(e); }));
    const auto byCpu = Over(
        PerRound(rounds, [&](const Drive& e, const Drive& r) { return perCpu(r) / perCpu(e); }));
    const auto relayRate =
        Over(PerRound(rounds, [&](const Drive&, const Drive& r) { return rate(r); }));
    const auto echoRate =
        Over(PerRound(rounds, [&](const Drive& e, const Drive&) { return rate(e); }));
    // A relayed round trip crosses the server twice, an echo's once: where the server is the
    // limit, 0.5x is the ceiling (one frame in flight is bound by both ends' turnarounds too).
    std::printf(
        "bulk: 64 KiB frames, %zu session%s: relay %.1f MiB/s, plain echo %.1f MiB/s "
        "(medians): %s by the second (target >= 0.45x, ceiling 0.50x), %s by server "
        "CPU; %s; %s\n",
        count, count == 1 ? "" : "s", relayRate.median, echoRate.median, Show(bySecond).c_str(),
        Show(byCpu).c_str(), ServerUse(run, rounds).c_str(), ClientUse(run, rounds).c_str());
    if (count != 1) continue;
    char line[400];
    std::snprintf(line, sizeof(line),
                  "bulk 64 KiB through one session: relay %s the plain echo's bytes per second "
                  "(target >= 0.45x, ceiling 0.50x): %.1f against %.1f MiB/s; %s",
                  Show(bySecond).c_str(), relayRate.median, echoRate.median,
                  ClientUse(run, rounds).c_str());
    run.summary[Run::kBulk] = line;
  }
}

// 100-byte frames, 100 sessions on 7 nodes; every round trip is two relayed frames.
void Small(Run& run) {
  const auto nodes = run.take(7, "small");
  if (!nodes) return;
  auto echo = OpenEcho(run, 100);
  auto sessions = Open(run, Spread(100, *nodes), "u_small_", 4);
  const auto rounds = Alternate(run, echo, sessions, [](BrowserClient& b, auto until, auto*) {
    return b.Echo(100, 1, until);
  });
  Intact(run, echo, "small echo");
  Intact(run, sessions, "small");
  CloseAll(echo);
  CloseAll(sessions);
  // Each round trip is two relayed frames, and one message of the echo's.
  auto relayed = [](const Drive& r) { return 2.0 * static_cast<double>(r.frames); };
  auto echoed = [](const Drive& e) { return static_cast<double>(e.frames); };
  const auto ratio = Over(PerRound(rounds, [&](const Drive& e, const Drive& r) {
    return (relayed(r) / r.cpu) / (echoed(e) / e.cpu);
  }));
  const auto relayCpu =
      Over(PerRound(rounds, [&](const Drive&, const Drive& r) { return relayed(r) / r.cpu; }));
  const auto echoCpu =
      Over(PerRound(rounds, [&](const Drive& e, const Drive&) { return echoed(e) / e.cpu; }));
  const auto relayRate =
      Over(PerRound(rounds, [&](const Drive&, const Drive& r) { return relayed(r) / r.seconds; }));
  const auto echoRate =
      Over(PerRound(rounds, [&](const Drive& e, const Drive&) { return echoed(e) / e.seconds; }));
  std::printf(
      "small: 100-byte frames, 100 sessions on 7 nodes (medians): %.0f relayed frames/s, "
      "%.0f per server CPU-s; plain echo: %.0f msg/s, %.0f per server CPU-s: %s per "
      "server CPU-s (target >= 0.90x); %s; %s\n",
      relayRate.median, relayCpu.median, echoRate.median, echoCpu.median, Show(ratio).c_str(),
      ServerUse(run, rounds).c_str(), ClientUse(run, rounds).c_str());
  char line[400];
  std::snprintf(line, sizeof(line),
                "small frames per server CPU-second: relay %s the plain echo (target >= 0.90x): "
                "%.0f relayed frames against %.0f echoed messages per CPU-s (%.0f against %.0f "
                "per s); %s",
                Show(ratio).c_str(), relayCpu.median, echoCpu.median, relayRate.median,
                echoRate.median, ClientUse(run, rounds).c_str());
  run.summary[Run::kSmall] = line;
}

// An interactive rate, 1,000 frames a second over 10 sessions, against the plain echo paced
// the same.
void Latency(Run& run) {
  constexpr std::size_t kSessions = 10;
  const auto nodes = run.take(kSessions, "latency");
  if (!nodes) return;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * kSessions / 1'000);
  auto echo = OpenEcho(run, kSessions);
  auto sessions = Open(run, Spread(kSessions, *nodes), "u_latency_", 1);
  // The sessions' frames are spread evenly over each interval, one every millisecond: started
  // together, the ten would send at once each time, and each frame would wait for the others
  // (twice over through the relay, once in the echo).
  std::unordered_map<const BrowserClient*, std::chrono::nanoseconds> phases;
  for (const Browsers* side : {&echo, &sessions}) {
    for (std::size_t i = 0; i < side->size(); ++i) {
      phases[(*side)[i].get()] = interval * static_cast<std::int64_t>(i) / kSessions;
    }
  }
  auto paced = [interval, &phases](BrowserClient& b, auto until, std::vector<std::int64_t>* rtts) {
    return b.Paced(100, interval, until, rtts, nullptr, phases.at(&b));
  };
  // Wake-ups dominate a round trip at this rate, and how fast a sleeping CPU wakes changes
  // from moment to moment: the two sides take turns every quarter second.
  auto rounds = Alternate(run, echo, sessions, paced, 4 * run.args.seconds);
  Intact(run, echo, "latency echo");
  Intact(run, sessions, "latency");
  CloseAll(echo);
  CloseAll(sessions);
  // Percentile sorts the round's times in place; each is read once per round here.
  std::vector<double> e50, e99, r50, r99, rate;
  for (auto& [e, r] : rounds) {
    e50.push_back(Percentile(e.rtts, 0.5) / 1e3);
    e99.push_back(Percentile(e.rtts, 0.99) / 1e3);
    r50.push_back(Percentile(r.rtts, 0.5) / 1e3);
    r99.push_back(Percentile(r.rtts, 0.99) / 1e3);
    rate.push_back(static_cast<double>(r.frames) / r.seconds);
  }
  // A relayed round trip is the echo's plus a second pass through the server, the node
  // turning the frame round as the echo does: half the difference is what one hop adds.
  // Half the echo's round trip is therefore the floor of that figure: a hop wakes the server
  // and a peer just as an echo does. Against it, the relay round trip over two echo round trips
  // is what the relay itself costs (1.00x: nothing beyond the second pass). Each is taken per
  // round, the relay's beside the echo's of the same round.
  std::vector<double> added, floor, twice;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    added.push_back((r50[i] - e50[i]) / 2);
    floor.push_back(e50[i] / 2);
    twice.push_back(r50[i] / (2 * e50[i]));
  }
  const auto ratio = Over(twice);
  std::printf(
      "latency: %.0f frames/s (medians over the rounds): round trip via the relay p50 %s "
      "p99 %.0f us, straight to the echo p50 %s p99 %.0f us: relay-added per hop p50 %s "
      "(target <= 100 us; floor %.0f us, half the echo's round trip); relay round trip "
      "%s two echo round trips (target <= 1.10x); %s\n",
      Median(rate), Show(Over(r50), " us", 0).c_str(), Median(r99),
      Show(Over(e50), " us", 0).c_str(), Median(e99), Show(Over(added), " us", 0).c_str(),
      Median(floor), Show(ratio).c_str(), ClientUse(run, rounds).c_str());
  char line[400];
  std::snprintf(line, sizeof(line),
                "relayed round trip at %.0f frames/s: %s two echo round trips (target <= 1.10x; "
                "1.00x: nothing beyond the second pass): p50 %.0f us via the relay, %.0f us the "
                "plain echo's own; p50 added per hop %.0f us (target <= 100 us; floor %.0f us)",
                Median(rate), Show(ratio).c_str(), Median(r50), Median(e50), Median(added),
                Median(floor));
  run.summary[Run::kLatency] = line;
}

// On each of 4 nodes one browser stops reading while its node sends it 64 KiB frames, and 3
// more browsers of the node exchange a frame every 5 ms.
void Stalled(Run& run) {
  constexpr std::size_t kNodes = 4, kLive = 3;
  const auto nodes = run.take(kNodes, "stalled");
  if (!nodes) return;
  std::vector<Ticket> stalledTickets;
  auto stalled = Open(run, *nodes, "u_stalled_", 1, &stalledTickets);
  auto live = Open(run, Spread(kNodes * kLive, *nodes), "u_live_", 1);

  struct Flood {
    std::atomic<std::int64_t> startNS{0}, endNS{0};
  };
  std::vector<std::shared_ptr<Flood>> floods;
  // The relay tells the node when the stalled session ends.
  for (std::size_t k = 0; k < kNodes; ++k) {
    auto f = std::make_shared<Flood>();
    floods.push_back(f);
    NodeClient& node = *run.nodes[(*nodes)[k]];
    const std::string sid = stalledTickets[k].sid;
    asio::post(node.peer->Executor(), [&node, f, sid] {
      node.onSessionClosed = [f, sid](NodeClient&, const std::string& closed) {
        if (closed == sid && f->endNS == 0) f->endNS = SteadyNS(steady::now());
      };
    });
  }
  const auto base = Control(run.args.port, "GET", "/bench/stats?reset_peak=1");
  const auto length = std::chrono::seconds(std::max(run.args.seconds, 8));
  const auto t0 = steady::now();
  std::vector<std::int64_t> gaps(live.size(), 0);
  auto done = std::make_shared<Done>();
  for (std::size_t i = 0; i < live.size(); ++i) {
    auto b = live[i];
    asio::co_spawn(
        b->peer->Executor(),
        [b, done, gap = &gaps[i], until = t0 + length]() -> asio::awaitable<void> {
          co_await b->Paced(100, 5ms, until, nullptr, gap);
          ++done->n;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(1s);  // the live sessions settle first
  for (std::size_t k = 0; k < kNodes; ++k) {
    auto node = run.nodes[(*nodes)[k]];
    auto f = floods[k];
    const std::string sid = stalledTickets[k].sid;
    asio::co_spawn(
        node->peer->Executor(),
        [node, f, sid]() -> asio::awaitable<void> {
          std::string frame(1, static_cast<char>(3));
          frame += sid;
          frame += MakePayload(0, 0, 64 * 1024);
          f->startNS = SteadyNS(steady::now());
          asio::steady_timer t(node->peer->Executor());
          const auto giveUp = steady::now() + 20s;
          while (f->endNS == 0 && steady::now() < giveUp) {
            if (node->peer->Queued() < 8) {
              node->peer->Send(frame);
              continue;
            }
            t.expires_after(1ms);
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
  }
  WaitFor([&] { return done->n == live.size(); }, length + 30s);
  const auto after = Control(run.args.port, "GET", "/bench/stats");
  Intact(run, live, "stalled (live sessions)");
  double worstEnd = 0;
  bool allEnded = true;
  for (auto& f : floods) {
    if (f->endNS == 0) allEnded = false;
    worstEnd = std::max(worstEnd, static_cast<double>(f->endNS - f->startNS) / 1e9);
  }
  const std::int64_t worstGap = *std::max_element(gaps.begin(), gaps.end());
  const double perStalled =
      (Number(after, "hwm_kb") - Number(base, "rss_kb")) / 1024 / static_cast<double>(kNodes);
  std::printf(
      "stalled: %zu stalled browsers (one per node): peak RSS %.1f MiB per stalled "
      "session (target <= 12 MiB); %s within %.2f s (target 6 s); the nodes' other "
      "sessions paused at most %.0f ms (target <= 200 ms, one frame per 5 ms)\n",
      kNodes, perStalled, allEnded ? "each ended" : "NOT every one ended", worstEnd,
      static_cast<double>(worstGap) / 1e6 - 5);
  if (!allEnded) ++run.failures;
  for (auto& node : run.nodes) {
    asio::post(node->peer->Executor(), [node] { node->onSessionClosed = nullptr; });
  }
  CloseAll(live);
  for (auto& b : stalled) b->peer->Drop();
}

// Every node of the fleet and `scaleSessions` idle sessions of `scaleUsers` users, held with the
// relay's pings for `scaleSeconds`.
void Scale(Run& run) {
  const Args& a = run.args;
  run.nextNode = 0;  // the whole fleet
  const auto nodes = run.take(0, "scale");
  if (!nodes) return;
  const auto base = Control(a.port, "GET", "/bench/stats?reset_peak=1");
  const auto t0 = steady::now();
  auto sessions = Open(run, Spread(static_cast<std::size_t>(a.scaleSessions), *nodes), "u_scale_",
                       a.scaleUsers);
  const double openSeconds = std::chrono::duration<double>(steady::now() - t0).count();
  for (auto& b : sessions) {
    asio::co_spawn(
        b->peer->Executor(), [b] { return b->Hold(); }, asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::seconds(a.scaleSeconds));
  const auto held = Control(a.port, "GET", "/bench/stats");
  std::size_t openNodes = 0;
  for (auto& n : run.nodes) openNodes += (n->authed && n->peer->CloseCode() == 0) ? 1 : 0;
  std::size_t openSessions = 0;
  for (auto& b : sessions) openSessions += (!b->broken && b->peer->CloseCode() == 0) ? 1 : 0;
  std::printf(
      "scale: %zu nodes and %zu idle sessions of %d users (opened in %.1f s) held %d s "
      "with pings: %zu nodes and %zu sessions still open; server RSS %.0f MiB, peak %.0f "
      "MiB (target <= 2048 MiB), %.0f MiB before\n",
      run.nodes.size(), sessions.size(), a.scaleUsers, openSeconds, a.scaleSeconds, openNodes,
      openSessions, Number(held, "rss_kb") / 1024, Number(held, "hwm_kb") / 1024,
      Number(base, "rss_kb") / 1024);
  if (openNodes != run.nodes.size() || openSessions != sessions.size()) ++run.failures;
  Intact(run, sessions, "scale");
  CloseAll(sessions);
}

// Over PostgreSQL: sessions opened one after another by 32 openers, each timed from the ticket
// request to the node's session_open; every session is closed once its node has it.
void Postgres(Run& run) {
  const Args& a = run.args;
  run.nextNode = 0;  // the whole fleet
  const auto nodes = run.take(0, "postgres");
  if (!nodes) return;
  const auto stats = Control(a.port, "GET", "/bench/stats");
  const int users = static_cast<int>(Number(stats, "users"));
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> sids;
  };
  auto seen = std::make_shared<Seen>();
  for (auto& node : run.nodes) {
    asio::post(node->peer->Executor(), [node, seen] {
      node->onSessionOpen = [seen](NodeClient&, const std::string& sid) {
        std::lock_guard lk(seen->mu);
        seen->sids.insert(sid);
        seen->cv.notify_all();
      };
    });
  }
  std::this_thread::sleep_for(100ms);  // the hooks are in place
  const int opens = a.pgOpens;
  std::atomic<int> next{0}, failed{0};
  std::mutex mu;
  std::vector<std::int64_t> took;
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = 0;
  std::vector<std::thread> openers;
  for (int t = 0; t < 32; ++t) {
    openers.emplace_back([&] {
      for (int i; (i = next++) < opens;) {
        NodeClient& node = *run.nodes[(*nodes)[static_cast<std::size_t>(i) % nodes->size()]];
        const std::int64_t t0 = SteadyNS(steady::now());
        auto ticket = GetTicket(a.port, "u_pg_" + std::to_string(i % users), node.ID());
        if (!ticket) {
          ++failed;
          continue;
        }
        auto b = std::make_shared<BrowserClient>(run.rt.executor(), 0);
        asio::co_spawn(
            b->peer->Executor(),
            [b, port = a.port, path = "/v1/session?ticket=" + ticket->ticket] {
              return b->Open(port, path);
            },
            asio::detached);
        bool got;
        {
          std::unique_lock lk(seen->mu);
          got = seen->cv.wait_for(lk, 10s, [&] { return seen->sids.count(ticket->sid) > 0; });
        }
        const std::int64_t t1 = SteadyNS(steady::now());
        b->peer->Close();
        if (!got) {
          ++failed;
          continue;
        }
        std::lock_guard lk(mu);
        took.push_back(t1 - t0);
        first = std::min(first, t0);
        last = std::max(last, t1);
      }
    });
  }
  for (auto& t : openers) t.join();
  const double seconds = static_cast<double>(last - first) / 1e9;
  const std::size_t ok = took.size();
  std::printf(
      "postgres: %zu of %d sessions opened by 32 openers, ticket to session_open: %.0f "
      "opens/s (target >= 500), each p50 %.1f ms p99 %.1f ms%s\n",
      ok, opens, static_cast<double>(ok) / seconds, Percentile(took, 0.5) / 1e6,
      Percentile(took, 0.99) / 1e6, failed > 0 ? " (some FAILED)" : "");
  if (failed > 0) ++run.failures;
  for (auto& node : run.nodes) {
    asio::post(node->peer->Executor(), [node] { node->onSessionOpen = nullptr; });
  }
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", k.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (k == "--port")
      a.port = static_cast<std::uint16_t>(value());
    else if (k == "--workspaces")
      a.shape.workspaces = value();
    else if (k == "--nodes")
      a.shape.nodesPerWorkspace = value();
    else if (k == "--chain")
      a.shape.chainLength = value();
    else if (k == "--threads")
      a.threads = value();
    else if (k == "--seconds")
      a.seconds = value();
    else if (k == "--rounds")
      a.rounds = std::max(1, value());
    else if (k == "--scale-seconds")
      a.scaleSeconds = value();
    else if (k == "--scale-sessions")
      a.scaleSessions = value();
    else if (k == "--scale-users")
      a.scaleUsers = value();
    else if (k == "--pg-opens")
      a.pgOpens = value();
    else
      a.scenarios.insert(k);
  }
  return a;
}

}  // namespace
}  // namespace brimoth::relaybench

int main(int argc, char** argv) {
  using namespace brimoth::relaybench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const Args a = Parse(argc, argv);
  if (a.port == 0) {
    std::fprintf(stderr, "usage: %s --port P [options] [scenario...]\n", argv[0]);
    return 2;
  }
  for (const auto& s : a.scenarios) {
    static const std::set<std::string> known = {"nodes",   "bulk",  "small", "latency",
                                                "stalled", "scale", "pg"};
    if (!known.count(s)) {
      std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
      return 2;
    }
  }
  Run run(a);
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) run.clientCpus = CPU_COUNT(&cpus);
  if (Nodes(run) != 0 && run.nodes.empty()) return 1;
  // Each session scenario takes nodes of its own in turn; scale and pg spread over them all.
  if (a.wants("bulk")) Bulk(run);
  if (a.wants("small")) Small(run);
  if (a.wants("latency")) Latency(run);
  if (a.wants("stalled")) Stalled(run);
  if (a.wants("scale")) Scale(run);
  // Only against a server over PostgreSQL (run.sh starts a second one), and only when named.
  if (a.scenarios.count("pg")) Postgres(run);
  DisconnectFleet(run, 10s);
  if (!run.summary.empty()) {
    std::printf(
        "== the figures judged against their targets, each beside its baseline from this "
        "run (server on %d CPUs; medians of %d rounds, lowest-highest in brackets)\n",
        run.serverCpus, a.rounds);
    for (const auto& [figure, line] : run.summary) std::printf("%s\n", line.c_str());
  }
  if (run.failures > 0) std::printf("FAILED: %d checks\n", run.failures);
  return run.failures > 0 ? 1 : 0;
}
