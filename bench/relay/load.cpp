// The relay load run against brimoth_relay_bench_server (run.sh starts both). Every figure is
// printed beside the baseline it is judged against, measured in the same run.
// Usage: brimoth_relay_load --port P [--workspaces N] [--nodes N] [--threads N] [scenario...]
// Scenarios: nodes (the default).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
  std::vector<std::string> scenarios;
};

// The client's threads, running until the object goes.
class Runtime {
 public:
  explicit Runtime(int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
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

// ----- nodes ----------------------------------------------------------------------------------

// The whole fleet connects at once; then the warm replay baseline, the push to one workspace's
// nodes, and the resident size of the idle fleet.
int Nodes(const Args& a) {
  const auto before = Control(a.port, "GET", "/bench/stats");
  if (before.is_null()) {
    std::fprintf(stderr, "no bench server on port %u\n", a.port);
    return 1;
  }
  const double executorThreads = Number(before, "executor_threads");
  // The baseline, before and after the burst: one thread alone, and as many threads at once as
  // the executor has (which shows what the replay itself loses to running beside another).
  const std::string parallel = "/bench/replay?n=60&threads=" + std::to_string(static_cast<int>(
                                   executorThreads));
  const auto soloBefore = Control(a.port, "POST", "/bench/replay?n=60");
  const auto parallelBefore = Control(a.port, "POST", parallel);

  Runtime rt(a.threads);
  std::vector<std::shared_ptr<NodeClient>> nodes;
  for (int w = 0; w < a.shape.workspaces; ++w) {
    for (int n = 0; n < a.shape.nodesPerWorkspace; ++n) {
      nodes.push_back(std::make_shared<NodeClient>(rt.executor(), w, n));
    }
  }
  const std::size_t total = nodes.size();
  const auto burstStart = Control(a.port, "GET", "/bench/stats");
  const auto t0 = steady::now();
  for (auto& n : nodes) {
    asio::co_spawn(n->peer->Executor(), [n, port = a.port] { return n->Run(port); },
                   asio::detached);
  }
  auto settled = [&] {
    std::size_t k = 0;
    for (auto& n : nodes) k += (n->authed || n->failed) ? 1 : 0;
    return k == total;
  };
  const bool allSettled = WaitFor(settled, 300s);
  const auto burstEnd = Control(a.port, "GET", "/bench/stats");
  std::size_t ok = 0;
  std::int64_t last = 0;
  for (auto& n : nodes) {
    if (n->authed) {
      ++ok;
      last = std::max(last, n->authOKAtNS.load());
    } else if (n->failed) {
      std::fprintf(stderr, "node %d/%d: %s\n", n->workspace, n->index, n->failure.c_str());
    }
  }
  const double allOK = static_cast<double>(last - SteadyNS(t0)) / 1e9;
  const auto soloAfter = Control(a.port, "POST", "/bench/replay?n=60");
  const auto parallelAfter = Control(a.port, "POST", parallel);
  auto mean = [](const boost::json::value& x, const boost::json::value& y, std::string_view key) {
    return (Number(x, key) + Number(y, key)) / 2;
  };
  const double solo = mean(soloBefore, soloAfter, "replays_per_s");
  const double soloCpu = mean(soloBefore, soloAfter, "replays_per_cpu_s");
  const double side = mean(parallelBefore, parallelAfter, "replays_per_s");
  const double authPerS = static_cast<double>(ok) / allOK;
  const double perThread = authPerS / executorThreads;
  const double burstCpu = Number(burstEnd, "cpu_s") - Number(burstStart, "cpu_s");
  std::printf("nodes: %zu of %d workspaces, chains of %d entries; server: %g executor threads, "
              "%g I/O threads\n",
              total, a.shape.workspaces, a.shape.chainLength, executorThreads,
              Number(before, "io_threads"));
  std::printf("auth: %zu of %zu hold auth_ok %.2f s after the first connect%s: %.0f auth/s, %.0f "
              "per executor thread; server CPU %.2f s (%.0f auth per CPU-s)\n",
              ok, total, allOK, allSettled ? "" : " (some never settled)", authPerS, perThread,
              burstCpu, static_cast<double>(ok) / burstCpu);
  std::printf("auth: warm replays of the same chains in-process: %.0f/s on one thread (%.0f "
              "before, %.0f after; %.0f per CPU-s), %.0f/s per thread on %g at once\n",
              solo, Number(soloBefore, "replays_per_s"), Number(soloAfter, "replays_per_s"),
              soloCpu, side, executorThreads);
  std::printf("auth: ratio per executor thread / one-thread warm replays: %.2fx (target >= "
              "0.80x); / replays per thread on %g at once: %.2fx; by CPU, auth per server CPU-s / "
              "replays per CPU-s: %.2fx\n",
              perThread / solo, executorThreads, perThread / side,
              (static_cast<double>(ok) / burstCpu) / soloCpu);

  // One UpdateHead to the 100 nodes of a workspace, a few times over different workspaces.
  std::vector<double> lastHeld, returned;
  const int rounds = std::min(a.shape.workspaces, 5);
  for (int w = 0; w < rounds; ++w) {
    auto pushed = Control(a.port, "POST", "/bench/push?ws=" + std::to_string(w));
    const auto seq = static_cast<std::int64_t>(Number(pushed, "seq"));
    const auto start = static_cast<std::int64_t>(Number(pushed, "t0_ns"));
    std::vector<NodeClient*> of;
    for (auto& n : nodes) {
      if (n->workspace == w && n->authed) of.push_back(n.get());
    }
    const bool all = WaitFor(
        [&] {
          return std::all_of(of.begin(), of.end(), [&](NodeClient* n) {
            return n->lastSeq.load() >= seq;
          });
        },
        10s);
    std::int64_t latest = 0;
    for (auto* n : of) latest = std::max(latest, n->lastSeqAtNS.load());
    if (!all || seq < 0 || Number(pushed, "ok") == 0) {
      std::printf("push: workspace %d: not every node got seq %lld\n", w,
                  static_cast<long long>(seq));
      continue;
    }
    lastHeld.push_back(static_cast<double>(latest - start) / 1e6);
    returned.push_back(Number(pushed, "update_head_ns") / 1e6);
  }
  std::printf("push: UpdateHead to the last of %d nodes holding the entry: median %.1f ms, max "
              "%.1f ms over %zu rounds (UpdateHead returned after %.1f ms)\n",
              a.shape.nodesPerWorkspace, Median(lastHeld),
              lastHeld.empty() ? 0 : *std::max_element(lastHeld.begin(), lastHeld.end()),
              lastHeld.size(), Median(returned));

  // Idle: the fleet connected, nothing moving for a while.
  std::this_thread::sleep_for(2s);
  const auto idle = Control(a.port, "GET", "/bench/stats");
  const auto trimmed = Control(a.port, "GET", "/bench/stats?trim=1");
  const double grown = Number(idle, "rss_kb") - Number(before, "rss_kb");
  const double live = Number(trimmed, "rss_kb") - Number(before, "rss_kb");
  std::printf("rss: server %.1f MiB idle with the fleet, %.1f MiB before it: %.1f KiB per idle "
              "node; %.1f KiB once the allocator gives free pages back\n",
              Number(idle, "rss_kb") / 1024, Number(before, "rss_kb") / 1024,
              grown / static_cast<double>(ok), live / static_cast<double>(ok));

  for (auto& n : nodes) n->peer->Close();
  WaitFor([&] { return std::all_of(nodes.begin(), nodes.end(), [](auto& n) {
                  return n->peer->CloseCode() != 0 || !n->authed;
                }); },
          10s);
  return ok == total ? 0 : 1;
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
    if (k == "--port") a.port = static_cast<std::uint16_t>(value());
    else if (k == "--workspaces") a.shape.workspaces = value();
    else if (k == "--nodes") a.shape.nodesPerWorkspace = value();
    else if (k == "--chain") a.shape.chainLength = value();
    else if (k == "--threads") a.threads = value();
    else a.scenarios.push_back(k);
  }
  if (a.scenarios.empty()) a.scenarios.push_back("nodes");
  return a;
}

}  // namespace
}  // namespace brimoth::relaybench

int main(int argc, char** argv) {
  using namespace brimoth::relaybench;
  const Args a = Parse(argc, argv);
  if (a.port == 0) {
    std::fprintf(stderr, "usage: %s --port P [--workspaces N] [--nodes N] [scenario...]\n",
                 argv[0]);
    return 2;
  }
  int failed = 0;
  for (const auto& s : a.scenarios) {
    if (s == "nodes") failed |= Nodes(a);
    else {
      std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
      return 2;
    }
  }
  return failed;
}
