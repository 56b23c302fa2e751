// The relay behind the real server, over storage in memory, for the load client (load.cpp).
// It serves /v1/node, /v1/session and /v1/relay/ticket as start-up wires them, plus a few
// routes of its own under /bench/ that the client drives:
//   GET  /echo                 the plain library WebSocket echo of the baselines
//   GET  /bench/stats[?trim=1][?reset_peak=1]  resident size (after giving free pages back)
//                              and its peak (from now on), CPU seconds (the process's and
//                              each thread's), the CPUs it may run on, executor and I/O threads
//   POST /bench/replay?n=K[&threads=T]  K warm replays of the fleet's chains in turn on one
//                              thread (on each of the process's CPUs in turn, averaged), or on
//                              each of T at once, per thread by wall clock and by the thread's
//                              CPU time
//   POST /bench/push?ws=W      appends the next entry of workspace W and runs UpdateHead
// The fleet (fleet.hpp) is built at start; every chain is replayed once before the port is
// printed, so authentications meet a warm signature cache, as in a long-running server.
// Tickets: the user is the X-Bench-User header, a member of every workspace.
// With --database URL, storage is PostgreSQL instead: a database of its own on that server,
// seeded with the fleet, its chains and users u_pg_0 .. u_pg_<users-1>.
// Usage: brimoth_relay_bench_server [--workspaces N] [--nodes N] [--chain N] [--io-threads N]
//                                   [--executor-threads N] [--database URL [--users N]]
// Prints "port <n>" once serving; runs until SIGINT or SIGTERM.
#include <libpq-fe.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench/common/serve.hpp"
#include "bench/relay/fleet.hpp"
#include "bench/relay/plain_echo.hpp"
#include "src/base/allocator.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/net/server.hpp"
#include "src/trust/chain.hpp"

namespace brimoth::relaybench {
namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

// Storage in memory: the fleet's nodes and chains, tickets, and nothing written elsewhere.
class MemoryRepository final : public relay::Repository {
 public:
  explicit MemoryRepository(std::vector<WorkspaceChain> chains) {
    for (auto& c : chains) {
      chains_.emplace(c.id,
                      Chain{std::make_shared<const std::vector<std::string>>(std::move(c.entries)),
                            std::move(c.later)});
    }
  }
  void AddNode(relay::NodeRecord rec) { nodes_.emplace(rec.NodeID, std::move(rec)); }

  Result<relay::MembershipRecord> CheckUserNodeMembership(const Context&, std::string_view,
                                                          std::string_view node_id) override {
    auto it = nodes_.find(std::string(node_id));
    if (it == nodes_.end()) return Fail(relay::ErrNotMember);
    return relay::MembershipRecord{it->second.NodeID, it->second.WorkspaceID, {}, {}};
  }
  Result<relay::TicketRecord> ConsumeTicket(const Context&, const Bytes& hash, Time now) override {
    std::lock_guard lk(mu_);
    auto it = tickets_.find(std::string(AsText(hash)));
    if (it == tickets_.end() || it->second.UsedAt || !(now < it->second.ExpiresAt)) {
      return Fail(relay::ErrTicketInvalid);
    }
    it->second.UsedAt = now;
    relay::TicketRecord out = it->second;
    tickets_.erase(it);  // spent; nothing reads it again
    return out;
  }
  Status CreateTicket(const Context&, const Bytes& hash, std::string_view user,
                      std::string_view node, const Bytes& sid, Time expires) override {
    std::lock_guard lk(mu_);
    tickets_[std::string(AsText(hash))] =
        relay::TicketRecord{hash, std::string(user), std::string(node), sid, expires, {}};
    return Ok();
  }
  Status DeleteExpiredTickets(const Context&, Time) override { return Ok(); }
  Result<relay::NodeRecord> GetNode(const Context&, std::string_view node_id) override {
    auto it = nodes_.find(std::string(node_id));
    if (it == nodes_.end()) return Fail(relay::ErrNodeNotFound);
    return it->second;
  }
  Result<std::vector<std::string>> GetTrustEntries(const Context&,
                                                   std::string_view workspace_id) override {
    // Copied outside the lock, as a database hands each reader rows of its own.
    std::shared_ptr<const std::vector<std::string>> entries;
    {
      std::lock_guard lk(mu_);
      auto it = chains_.find(std::string(workspace_id));
      if (it == chains_.end()) return std::vector<std::string>{};
      entries = it->second.entries;
    }
    return *entries;
  }
  // As storage reads them: only the entries from `from` on (a chain's entry i has seq i).
  Result<std::vector<std::string>> GetTrustEntriesFrom(const Context&,
                                                       std::string_view workspace_id,
                                                       std::int64_t from) override {
    std::shared_ptr<const std::vector<std::string>> entries;
    {
      std::lock_guard lk(mu_);
      auto it = chains_.find(std::string(workspace_id));
      if (it == chains_.end()) return std::vector<std::string>{};
      entries = it->second.entries;
    }
    const auto first = static_cast<std::size_t>(
        std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(entries->size())));
    return std::vector<std::string>(entries->begin() + static_cast<std::ptrdiff_t>(first),
                                    entries->end());
  }
  Status RecordUsage(const Context&, std::string_view, Time, std::int64_t, std::int64_t) override {
    return Ok();
  }
  Status UpdateNodeLastSeen(const Context&, std::string_view, Time) override { return Ok(); }
  Status UpdateNodeStatus(const Context&, std::string_view, std::string_view,
                          const std::optional<std::string>&, Time) override {
    return Ok();
  }

  // Moves the workspace's next prepared entry into its chain; its seq, or -1 when none is left.
  std::int64_t AppendNext(const std::string& ws) {
    std::lock_guard lk(mu_);
    auto it = chains_.find(ws);
    if (it == chains_.end() || it->second.later.empty()) return -1;
    auto& c = it->second;
    auto grown = std::make_shared<std::vector<std::string>>(*c.entries);
    grown->push_back(std::move(c.later.front()));
    c.later.erase(c.later.begin());
    c.entries = std::move(grown);
    return static_cast<std::int64_t>(c.entries->size()) - 1;
  }

 private:
  std::unordered_map<std::string, relay::NodeRecord> nodes_;  // fixed after start
  std::mutex mu_;
  struct Chain {
    std::shared_ptr<const std::vector<std::string>> entries;  // replaced whole by an append
    std::vector<std::string> later;
  };
  std::unordered_map<std::string, Chain> chains_;                 // guarded by mu_
  std::unordered_map<std::string, relay::TicketRecord> tickets_;  // guarded by mu_
};

class HeaderAuthenticator final : public relay::Authenticator {
 public:
  Result<relay::AuthenticatedUser> Authenticate(net::Request& r, net::ResponseWriter&) override {
    auto user = r.headers.Find("X-Bench-User");
    if (!user || user->empty()) return Fail(Error::New("bench: no user"));
    return relay::AuthenticatedUser{std::string(*user), std::string(*user) + "@bench.test"};
  }
};

// A field of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
std::int64_t StatusKB(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

// The CPUs this process may run on (as taskset pinned it); {-1} when they cannot be read.
std::vector<int> AllowedCpuList() {
  cpu_set_t set;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {-1};
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

int AllowedCpus() {
  const auto cpus = AllowedCpuList();
  return cpus.front() < 0 ? -1 : static_cast<int>(cpus.size());
}

void PinCallingThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// CPU seconds of each thread of the process, busiest first.
boost::json::array ThreadCpu() {
  std::vector<double> out;
  const long tick = sysconf(_SC_CLK_TCK);
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(d.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out.push_back(static_cast<double>(utime + stime) / static_cast<double>(tick));
  }
  std::sort(out.rbegin(), out.rend());
  boost::json::array a;
  for (double v : out) a.push_back(v);
  return a;
}

std::int64_t SteadyNS(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int QueryInt(std::string_view query, std::string_view name, int fallback) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(at, end - at);
    if (part.starts_with(key)) return std::atoi(std::string(part.substr(key.size())).c_str());
    at = end + 1;
  }
  return fallback;
}

void WriteJSON(net::ResponseWriter& w, const boost::json::object& o) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(boost::json::serialize(o));
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct ReplayRate {
  double perSecond = 0;     // wall clock
  double perCpuSecond = 0;  // this thread's CPU time
};

// Warm replays on the calling thread, as the relay's authentication replays a chain: the
// workspaces' chains in turn, as the fleet's authentications meet them.
ReplayRate WarmReplays(const std::vector<WorkspaceChain>& chains, int n) {
  std::size_t next = 0;
  auto once = [&] {
    const WorkspaceChain& c = chains[next++ % chains.size()];
    auto chain = trust::New(c.id, &SystemClock());
    if (!chain) std::abort();
    for (const auto& e : c.entries) {
      if (!chain->Apply(e)) std::abort();
    }
    if (chain->Snapshot().Seq < 0) std::abort();
  };
  for (std::size_t i = 0; i < chains.size(); ++i) once();
  const auto t0 = steady::now();
  const double c0 = ThreadCpuSeconds();
  for (int i = 0; i < n; ++i) once();
  const double s = std::chrono::duration<double>(steady::now() - t0).count();
  const double c = ThreadCpuSeconds() - c0;
  return {n / s, n / c};
}

// ----- storage in PostgreSQL --------------------------------------------------------------------

bool Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  if (!ok) std::fprintf(stderr, "database: %s", PQerrorMessage(c));
  PQfinish(c);
  return ok;
}

// `url` with its database replaced (URL form with a path, as the test clusters give).
std::string WithDatabase(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

// A database of its own on the server of `url` (an old one is dropped), migrated, holding the
// fleet: its workspaces with `users` members each, its nodes, and its chains appended through
// the store as the trust endpoints append them.
Result<store::Store> SeedDatabase(const std::string& url, const std::vector<WorkspaceChain>& chains,
                                  const FleetShape& shape, int users, Time start) {
  const std::string db = "brimoth_relay_bench";
  if (!Exec(url, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)") ||
      !Exec(url, "CREATE DATABASE " + db)) {
    return Fail(Error::New("bench: cannot create the database"));
  }
  const std::string dbURL = WithDatabase(url, db);
  BRIMOTH_ASSIGN_OR_RETURN(
      store::Store st,
      store::Store::Open(
          Context::Background(),
          dbURL + (dbURL.find('?') == std::string::npos ? "?" : "&") + "pool_max_conns=16"));
  BRIMOTH_RETURN_IF_ERROR(st.Migrate(Context::Background()));
  std::string seed =
      "INSERT INTO users (id, email, email_verified) SELECT 'u_pg_' || i, 'u' || i || "
      "'@bench.test', true FROM generate_series(0, " +
      std::to_string(users - 1) + ") i;";
  for (int w = 0; w < shape.workspaces; ++w) {
    const std::string ws = WorkspaceID(w);
    seed += "INSERT INTO workspaces (id, name) VALUES ('" + ws +
            "', 'bench');"
            "INSERT INTO workspace_members (workspace_id, user_id) SELECT '" +
            ws + "', id FROM users;";
    for (int n = 0; n < shape.nodesPerWorkspace; ++n) {
      seed += "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
              NodeID(w, n) + "', '" + ws + "', 'node', 'mh', '{}');";
    }
  }
  if (!Exec(dbURL, seed)) return Fail(Error::New("bench: cannot seed the database"));
  store::AuthRepository auth(st);
  ManualClock clock(start + std::chrono::hours(1));
  for (const auto& c : chains) {
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      auto appended = auth.AppendTrustEntry(Context::Background(), c.id, "u_pg_0", c.entries[i],
                                            i == 0, &clock);
      if (!appended) return Fail(Error::Wrap("bench: append", appended.error()));
    }
  }
  return st;
}

struct Args {
  FleetShape shape;
  std::size_t ioThreads = 2;
  std::size_t executorThreads = 2;
  std::string database;  // a PostgreSQL server's URL: storage there instead of in memory
  int users = 64;        // with a database: users u_pg_0 .. of every workspace
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--database")
      a.database = argv[i + 1];
    else if (k == "--users")
      a.users = static_cast<int>(v);
    else if (k == "--workspaces")
      a.shape.workspaces = static_cast<int>(v);
    else if (k == "--nodes")
      a.shape.nodesPerWorkspace = static_cast<int>(v);
    else if (k == "--chain")
      a.shape.chainLength = static_cast<int>(v);
    else if (k == "--io-threads")
      a.ioThreads = static_cast<std::size_t>(v);
    else if (k == "--executor-threads")
      a.executorThreads = static_cast<std::size_t>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

int Main(int argc, char** argv) {
  KeepFreedMemoryForReuse();  // as the server's own main
  const Args args = Parse(argc, argv);
  const sigset_t set = bench::BlockStopSignals();

  // Chains in parallel: signing 20,000 entries takes a while on one thread.
  const Time start = SystemClock().Now() - std::chrono::hours(2);
  std::vector<WorkspaceChain> chains(static_cast<std::size_t>(args.shape.workspaces));
  {
    std::vector<std::thread> builders;
    const unsigned width = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned t = 0; t < width; ++t) {
      builders.emplace_back([&, t] {
        for (int w = static_cast<int>(t); w < args.shape.workspaces; w += static_cast<int>(width)) {
          chains[static_cast<std::size_t>(w)] = BuildChain(w, args.shape, start, 64);
        }
      });
    }
    for (auto& b : builders) b.join();
  }
  // Warm: one replay of every chain, as a running server has done long before.
  (void)WarmReplays(chains, 0);
  const std::vector<WorkspaceChain> replayChains = chains;

  std::shared_ptr<MemoryRepository> memory;
  std::shared_ptr<relay::Repository> repo;
  std::optional<store::Store> db;
  if (!args.database.empty()) {
    auto seeded = SeedDatabase(args.database, replayChains, args.shape, args.users, start);
    if (!seeded) {
      std::fprintf(stderr, "%s\n", seeded.error().Message().c_str());
      return 1;
    }
    db.emplace(std::move(*seeded));
    repo = relay::NewStoreRepositoryAdapter(store::NewRelayRepository(*db));
  } else {
    memory = std::make_shared<MemoryRepository>(std::move(chains));
    for (int w = 0; w < args.shape.workspaces; ++w) {
      for (int n = 0; n < args.shape.nodesPerWorkspace; ++n) {
        memory->AddNode({NodeID(w, n), WorkspaceID(w), "node", "mh", "1.0.0", {}, {}});
      }
    }
    repo = memory;
  }

  relay::Config cfg;
  cfg.repository = repo;
  cfg.authenticator = std::make_shared<HeaderAuthenticator>();
  cfg.PublicRelayURL = "ws://127.0.0.1";
  cfg.LatestVersion = "bench";
  cfg.ExecutorThreads = args.executorThreads;
  cfg.ExecutorQueue = 1 << 16;
  auto made = relay::Relay::New(std::move(cfg));
  if (!made) return 1;
  std::shared_ptr<relay::Relay> rel = *made;

  net::ServerOptions o;
  o.io_threads = args.ioThreads;
  // The whole fleet and every browser connect from one loopback address.
  o.max_connections_per_address = std::numeric_limits<std::size_t>::max();
  // As start-up declares them: the sockets are taken over on their own I/O thread.
  o.never_blocks = [](const net::Request& r) {
    return r.path == "/v1/node" || r.path == "/v1/session" || r.path == "/echo";
  };
  o.handler = [rel, memory, &args, &replayChains](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/v1/node") return rel->HandleNodeWebSocket(w, r);
    if (r.path == "/v1/session") return rel->HandleSessionWebSocket(w, r);
    if (r.path == "/v1/relay/ticket") return rel->HandleTicket(w, r);
    if (r.path == "/echo") return (void)ServePlainEcho(w);
    if (r.path == "/bench/stats") {
      // trim=1: what stays resident once the allocator gives back its free pages.
      if (QueryInt(r.raw_query, "trim", 0) == 1) malloc_trim(0);
      // reset_peak=1: the peak starts again from the present size.
      if (QueryInt(r.raw_query, "reset_peak", 0) == 1)
        std::ofstream("/proc/self/clear_refs") << "5";
      return WriteJSON(w, {{"rss_kb", StatusKB("VmRSS:")},
                           {"hwm_kb", StatusKB("VmHWM:")},
                           {"cpu_s", CpuSeconds()},
                           {"thread_cpu_s", ThreadCpu()},
                           {"executor_threads", args.executorThreads},
                           {"cpus", AllowedCpus()},
                           {"database", !args.database.empty()},
                           {"users", args.users},
                           {"io_threads", args.ioThreads}});
    }
    if (r.path == "/bench/replay") {
      const int n = QueryInt(r.raw_query, "n", 50);
      // threads=K: K threads at once, each replaying n; the rates are per thread.
      const int k = std::max(1, QueryInt(r.raw_query, "threads", 1));
      // One thread replays on each of the process's CPUs in turn, and the rates are averaged:
      // a burst keeps every CPU busy, while CPUs of one machine may differ in speed (on some by
      // half again), so a thread left to land on whichever CPU would judge the burst by one.
      const std::vector<int> cpus = k == 1 ? AllowedCpuList() : std::vector<int>{-1};
      std::vector<ReplayRate> rates;
      for (int cpu : cpus) {
        std::vector<ReplayRate> turn(static_cast<std::size_t>(k));
        std::vector<std::thread> ts;
        for (int t = 0; t < k; ++t) {
          ts.emplace_back([&, t] {
            if (cpu >= 0) PinCallingThread(cpu);
            turn[static_cast<std::size_t>(t)] = WarmReplays(replayChains, n);
          });
        }
        for (auto& t : ts) t.join();
        rates.insert(rates.end(), turn.begin(), turn.end());
      }
      ReplayRate rate;
      for (const auto& x : rates) {
        rate.perSecond += x.perSecond / static_cast<double>(rates.size());
        rate.perCpuSecond += x.perCpuSecond / static_cast<double>(rates.size());
      }
      return WriteJSON(w, {{"replays_per_s", rate.perSecond},
                           {"replays_per_cpu_s", rate.perCpuSecond},
                           {"entries", replayChains.front().entries.size()}});
    }
    if (r.path == "/bench/push") {
      if (!memory) return w.WriteHeader(404);  // appends through the store are not timed here
      const std::string ws = WorkspaceID(QueryInt(r.raw_query, "ws", 0));
      const std::int64_t seq = memory->AppendNext(ws);
      const auto t0 = steady::now();
      Status pushed = rel->UpdateHead(r.ctx, ws, "", seq);
      const auto t1 = steady::now();
      return WriteJSON(w, {{"seq", seq},
                           {"t0_ns", SteadyNS(t0)},
                           {"update_head_ns", SteadyNS(t1) - SteadyNS(t0)},
                           {"ok", pushed.has_value()}});
    }
    w.WriteHeader(404);
  };
  std::uint16_t port = 0;
  auto server = bench::StartOnLoopback(std::move(o), 0, &port);
  if (!server) return 1;
  std::printf("port %u\n", port);
  std::fflush(stdout);
  bench::AwaitStopThenShutdown(set, *server,
                               [&](const Context& ctx) { (void)rel->Close(ctx); });  // always Ok
  if (db) db->Close();
  return 0;
}

}  // namespace
}  // namespace brimoth::relaybench

int main(int argc, char** argv) { return brimoth::relaybench::Main(argc, argv); }
