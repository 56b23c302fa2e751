// Trust chain checks against a real PostgreSQL, through the kept chains and (cache 0) through a
// full replay each time, in one run:
// - node-signed request checks per second on a chain of 10 and of 10,000 entries, for good
//   requests and for requests with a made-up signature (the long chain should keep at least 0.8
//   of the short chain's rate);
// - the storage and chain part of a relay node authentication (node row, chain state at the
//   stored head, signature), on the same two chains;
// - warm appends to chains of 100, 20,000 and 99,979 entries, interleaved round by round so
//   that all three meet the same load (the medians of 20 after each chain's first, which builds
//   its kept chain; "over_100_<n>" is the ratio to the chain of 100, in wall and in CPU time of
//   the appending thread), with each first append after start reported beside them
//   ("first_ms_<n>"), its replay on a pool of one thread per core the process may use, and beside
//   that the floor of that replay: the chain's signatures verified with bare OpenSSL calls on as
//   many threads ("over_floor"); the same appends through a full replay each time;
// - an append refused at the count limit of 100,000 entries, beside a read of all those rows
//   (what the refusal cost when every row was read first).
// Each append run takes entries signed in advance from a workspace of its own; a chain of 99,979
// has room for 21, so the benchmark runs once per process (no repetitions). The tables are
// analysed once filled.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL (a local
// one); the benchmark creates a database of its own there and drops it at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/common/chain.hpp"
#include "bench/common/db.hpp"
#include "bench/common/floor.hpp"
#include "cmd/brimoth-central/hooks.hpp"
#include "src/base/task_pool.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain_cache.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth {
namespace {

using bench::Must;

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::Recovery;
using trust::testing::Root;
using trust::testing::TestKey;

const Time kStart = FromUnixSeconds(1767261600);

Status Exec(db::Tx& tx, std::string_view sql, std::span<const db::Param> args = {}) {
  BRIMOTH_RETURN_IF_ERROR(tx.Exec(Context::Background(), sql, args));
  return Ok();
}

// Each workspace's approver node (node ids are unique across workspaces).
const TestKey& Approver(std::size_t entries) {
  static const TestKey small = TestKey::FromNumber(3);
  static const TestKey large = TestKey::FromNumber(4);
  return entries == 10 ? small : large;
}

// A chain of `n` entries: the approver's enrollment, then node and device housekeeping by the
// root device.
std::vector<std::string> Chain(const std::string& ws, std::size_t n, Time* end) {
  ChainBuilder b(ws, kStart);
  const auto root = AsDevice(Root());
  b.Genesis(Root(), Recovery());
  b.AddNode(root, Approver(n));
  b.SetApprover(root, Approver(n).NodeID(), true);
  bench::AddHousekeeping(b, root, 100, n);
  *end = b.Now();
  return b.Entries();
}

// A chain of `n` stored entries and `extra` more to append: node housekeeping by the root
// device, mostly "set_node" entries that only change a default user (small, so that 99,980 of
// them stay far below the byte limit).
std::vector<std::string> HousekeepingChain(const std::string& ws, std::size_t n, std::size_t extra,
                                           Time* end) {
  ChainBuilder b(ws, kStart);
  const auto root = AsDevice(Root());
  b.Genesis(Root(), Recovery());
  std::vector<std::string> nodes;
  std::uint32_t next = 100000;
  for (std::size_t i = 0; b.Entries().size() < n + extra; ++i) {
    if (i % 200 == 0) b.Advance(std::chrono::seconds(1));
    if (i % 64 == 0 || nodes.empty()) {
      TestKey k = TestKey::FromNumber(next++);
      b.AddNode(root, k);
      nodes.push_back(k.NodeID());
    } else {
      b.SetNode(root, nodes[i % nodes.size()], "u" + std::to_string(i % 1000), std::nullopt);
    }
  }
  *end = b.Now();
  return b.Entries();
}

struct AppendChain {
  std::string ws;
  std::vector<std::string> stored;  // as stored before the first append
  std::vector<std::string> next;    // signed in advance, appended in order
  std::size_t used = 0;
};

// Appends a run: the first, which builds the kept chain, and 20 warm ones.
constexpr std::size_t kAppends = 21;
constexpr std::size_t kLongChain = 100000 - kAppends;

// One database with a workspace per chain length, stored row by row (the append path would
// replay every prefix).
struct Fixture : bench::Database {
  static constexpr std::string_view kLimitWS = "w_limit";
  Time now{};
  std::map<std::size_t, std::vector<std::string>> checks;  // the node checks' chains, by length
  std::map<std::pair<std::size_t, bool>, AppendChain> appends;  // by length and cache
  std::string beyond_limit;                                     // an entry at seq 100,000
  // The replays' pool, as a server has it.
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(TaskPool::CoreCount());

  Fixture() : Database("brimoth_bench_nodeauth") {
    for (std::size_t n : {10, 10000}) {
      Time end;
      const std::string ws = "w_bench" + std::to_string(n);
      auto entries = Chain(ws, n, &end);
      now = std::max(now, end);
      Fill(ws, entries, Approver(n).NodeID());
      checks[n] = std::move(entries);
    }
    Must(store->Normal(Context::Background(),
                       [&](db::Tx& tx) -> Status {
                         return Exec(tx,
                                     "INSERT INTO users (id, email, email_verified) VALUES "
                                     "('u_bench', 'bench@example.com', true)",
                                     {});
                       }),
         "user");
    for (auto key : {std::pair<std::size_t, bool>{100, true},
                     {100, false},
                     {20000, true},
                     {kLongChain, true},
                     {kLongChain, false}}) {
      const std::size_t n = key.first;
      Time end;
      AppendChain& c = appends[key];
      c.ws = "w_append" + std::to_string(n) + (key.second ? "_kept" : "_replayed");
      auto entries = HousekeepingChain(c.ws, n, kAppends, &end);
      now = std::max(now, end);
      c.next.assign(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
      entries.resize(n);
      Fill(c.ws, entries, "");
      c.stored = std::move(entries);
    }
    // A chain at the count limit: its rows are never read, so they need not be a valid chain.
    Fill(kLimitWS, {}, "");
    Must(store->Normal(Context::Background(),
                       [&](db::Tx& tx) -> Status {
                         const db::Param args[] = {kLimitWS};
                         return Exec(
                             tx,
                             "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
                             "SELECT $1, g, sha256(g::text::bytea), jsonb_build_object('seq', g), "
                             "'set_node' FROM generate_series(0, 99999) g",
                             args);
                       }),
         "limit rows");
    ChainBuilder b(std::string(kLimitWS), kStart);
    auto draft = b.Draft("set_node", {{"node_id", "n_x"}, {"default_user", "u"}}, AsDevice(Root()));
    draft["seq"] = 100000;
    beyond_limit = trust::testing::SignEntry(draft, Root());
    for (std::string_view table : {"trust_entries", "workspaces", "workspace_members", "nodes"}) {
      Sql("ANALYZE " + std::string(table));
    }
  }

  // The workspace (with `member` as its member), the node row of `node_id` when given, and the
  // entries as stored rows.
  void Fill(std::string_view ws, const std::vector<std::string>& entries,
            const std::string& node_id) {
    const Context bg = Context::Background();
    Must(store->Normal(bg,
                       [&](db::Tx& tx) -> Status {
                         const db::Param w[] = {ws};
                         BRIMOTH_RETURN_IF_ERROR(tx.Exec(
                             bg, "INSERT INTO workspaces (id, name) VALUES ($1, 'bench')", w));
                         if (node_id.empty()) return Ok();
                         const db::Param node[] = {node_id, ws};
                         return Exec(
                             tx,
                             "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) "
                             "VALUES ($1, $2, 'n', 'mh', '{}')",
                             node);
                       }),
         "workspace");
    Must(store->Normal(bg,
                       [&](db::Tx& tx) -> Status {
                         const db::Param m[] = {ws};
                         return Exec(tx,
                                     "INSERT INTO workspace_members (workspace_id, user_id) "
                                     "SELECT $1, id FROM users WHERE id = 'u_bench'",
                                     m);
                       }),
         "member");
    // Several hundred rows a statement: a chain of 100,000 is stored in seconds.
    constexpr std::size_t kRows = 400;
    for (std::size_t i = 0; i < entries.size(); i += kRows) {
      const std::size_t end = std::min(i + kRows, entries.size());
      std::vector<Bytes> hashes;
      std::vector<db::Json> docs;
      std::vector<std::string> kinds;
      for (std::size_t j = i; j < end; ++j) {
        auto hash = trust::Hash(entries[j]);
        auto parsed = trust::Parse(entries[j]);
        if (!hash || !parsed) Must(Fail(Error::New("bench entry does not parse")), "entries");
        hashes.push_back(*sig::Decode(*hash));
        docs.push_back(db::Json{entries[j]});
        kinds.push_back(parsed->Kind);
      }
      std::vector<db::Param> args;
      std::string sql = "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES ";
      for (std::size_t j = i; j < end; ++j) {
        const std::size_t k = args.size();
        sql += (j == i ? "" : ", ") +
               fmt::format("(${}, ${}, ${}, ${}, ${})", k + 1, k + 2, k + 3, k + 4, k + 5);
        args.emplace_back(ws);
        args.emplace_back(static_cast<std::int64_t>(j));
        args.emplace_back(hashes[j - i]);
        args.emplace_back(docs[j - i]);
        args.emplace_back(kinds[j - i]);
      }
      Must(store->Normal(bg,
                         [&](db::Tx& tx) -> Status {
                           BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg, sql, args));
                           return Ok();
                         }),
           "entries");
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

net::Request Signed(const TestKey& key, const TestKey& signer, std::uint64_t nonce, Time ts) {
  Bytes raw(32, 0);
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  const std::string n = sig::Encode(raw);
  const std::string id = key.NodeID();
  const std::string payload =
      "{\"node_id\":\"" + id + "\",\"nonce\":\"" + n + "\",\"ts\":\"" + FormatRFC3339(ts) + "\"}";
  net::Request r;
  r.headers.Add("node_id", id);
  r.headers.Add("ts", std::to_string(UnixMillis(ts)));
  r.headers.Add("nonce", n);
  r.headers.Add("sig", signer.Sign("node-auth", payload));
  return r;
}

// Args: chain length, 1 for good signatures (0: made up), 1 for the replay cache (0: none).
void BM_Verify(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string ws = "w_bench" + std::to_string(state.range(0));
  const bool good = state.range(1) == 1;
  ManualClock clock(f.now);
  auto repo = std::make_shared<central::nodeAuthRepository>(store::NewRelayRepository(*f.store));
  nodeauth::Verifier v(repo, clock, Logger(),
                       std::make_shared<trust::ChainCache>(
                           state.range(2) == 1 ? trust::kDefaultChainCacheBytes : 0, f.pool));
  const Context bg = Context::Background();
  const TestKey& node = Approver(static_cast<std::size_t>(state.range(0)));
  const TestKey& signer = good ? node : Root();
  static std::uint64_t next_nonce = 0;
  std::vector<net::Request> batch;
  std::size_t used = 0;
  // The first check replays the chain; it is not what is measured.
  if (auto warm = v.Verify(bg, Signed(node, node, ++next_nonce, f.now)); !warm) {
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (used == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(Signed(node, signer, ++next_nonce, f.now));
      used = 0;
      state.ResumeTiming();
    }
    auto got = v.Verify(bg, batch[used++]);
    if (got.has_value() != good) {
      state.SkipWithError(got ? "a made-up signature passed" : got.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify)
    ->ArgNames({"entries", "good", "cache"})
    ->Args({10, 1, 1})
    ->Args({10000, 1, 1})
    ->Args({10, 0, 1})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 0})
    ->Args({10000, 0, 0})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The storage and chain part of a relay node authentication: the node row, the chain state at
// the stored head, the node in it and the signature of its auth message.
Status RelayNodeAuth(relay::StoreRepositoryAdapter& repo, const TestKey& node, Clock& clock) {
  const std::string payload = "{\"node_id\":\"" + node.NodeID() + "\",\"nonce\":\"bench\"}";
  const std::string signature = node.Sign("node-auth", payload);
  const Context bg = Context::Background();
  BRIMOTH_ASSIGN_OR_RETURN(relay::NodeRecord row, repo.GetNode(bg, node.NodeID()));
  BRIMOTH_ASSIGN_OR_RETURN(auto chain, repo.ChainState(bg, row.WorkspaceID, clock));
  auto it = chain->Nodes.find(node.NodeID());
  if (it == chain->Nodes.end() || !it->second.ActiveAt(clock.Now())) {
    return Fail(Error::New("node not active in its chain"));
  }
  return sig::Verify("node-auth", payload, it->second.Record.Ed25519, signature);
}

// Relay node authentications. Args: chain length, 1 for the kept chains (0: a full replay each
// time, on the server's pool).
void BM_RelayNodeAuth(benchmark::State& state) {
  Fixture& f = Shared();
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string ws = "w_bench" + std::to_string(n);
  const store::Store s =
      f.store->WithChainCache(state.range(1) == 1 ? trust::kDefaultChainCacheBytes : 0, f.pool);
  relay::StoreRepositoryAdapter repo(store::NewRelayRepository(s));
  ManualClock clock(f.now);
  const TestKey& node = Approver(n);
  auto once = [&] { return RelayNodeAuth(repo, node, clock); };
  if (Status warm = once(); !warm) {
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (Status st = once(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayNodeAuth)
    ->ArgNames({"entries", "cache"})
    ->Args({10, 1})
    ->Args({10000, 1})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The calling thread's CPU seconds: what one append costs this process, pool threads aside.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The wall seconds of the long chain's floor.
double& FloorSeconds() {
  static double floor = 0;
  return floor;
}

// The floor of a replay of `entries`, every one signed by the root device, on `threads`.
bench::Spent RootFloor(const std::vector<std::string>& entries, std::size_t threads) {
  return bench::VerifyFloor(
      entries, [](std::size_t) { return Root().PublicRaw(); }, threads);
}

// The floor of the long chain's replay on one thread per core the process may use.
void BM_VerifyFloor(benchmark::State& state) {
  Fixture& f = Shared();
  const AppendChain& c = f.appends[{kLongChain, true}];
  double cpu = 0;
  for (auto _ : state) {
    const bench::Spent floor = RootFloor(c.stored, f.pool->Threads());
    FloorSeconds() = floor.wall;
    cpu = floor.cpu;
    state.SetIterationTime(FloorSeconds());
  }
  const auto n = static_cast<std::int64_t>(c.stored.size());
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["threads"] = static_cast<double>(f.pool->Threads());
  state.counters["per_cpu_s"] = static_cast<double>(n) / cpu;
}
BENCHMARK(BM_VerifyFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first node check after a start on the chain of 10,000 entries: nothing kept, no signature
// remembered, the replay on the server's pool. Beside it ("over_floor", the median of the
// iterations) the floor of that replay, measured just before each check on as many threads.
// Arg: 0 for a node-signed request check, 1 for the storage and chain part of a relay node
// authentication.
void BM_ColdCheck(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr std::size_t kLength = 10000;
  const TestKey& node = Approver(kLength);
  ManualClock clock(f.now);
  static std::uint64_t next_nonce = 1u << 30;
  bench::OverFloor figures;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor = RootFloor(f.checks[kLength], f.pool->Threads()).wall;
    trust::DefaultSignatureCache().Clear();
    const store::Store s = f.store->WithChainCache(trust::kDefaultChainCacheBytes, f.pool);
    const net::Request request = Signed(node, node, ++next_nonce, f.now);
    auto repo = std::make_shared<central::nodeAuthRepository>(store::NewRelayRepository(s));
    nodeauth::Verifier verifier(repo, clock, Logger(), s.SharedChains());
    relay::StoreRepositoryAdapter relay_repo(store::NewRelayRepository(s));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    Status st = Ok();
    if (state.range(0) == 0) {
      auto checked = verifier.Verify(Context::Background(), request);
      if (!checked) st = Fail(checked.error());
    } else {
      st = RelayNodeAuth(relay_repo, node, clock);
    }
    const double took = Seconds(std::chrono::steady_clock::now() - t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.SetIterationTime(took);
    figures.Add(took, floor);
  }
  figures.Report(state, f.pool->Threads());
}
BENCHMARK(BM_ColdCheck)
    ->ArgNames({"relay"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One new entry through the member append; its wall and calling-thread CPU seconds.
struct AppendTime {
  double wall = 0;
  double cpu = 0;
};

Result<AppendTime> AppendOne(store::AuthRepository& repo, AppendChain& c, Clock& clock) {
  if (c.used == c.next.size()) return Fail(Error::New("no entries left to append"));
  const double cpu0 = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto r = repo.AppendTrustEntry(Context::Background(), c.ws, "u_bench", c.next[c.used++], false,
                                 &clock);
  AppendTime took{Seconds(std::chrono::steady_clock::now() - start), ThreadCpuSeconds() - cpu0};
  if (!r) return Fail(r.error());
  if (r->Replay) return Fail(Error::New("append was a replay"));
  return took;
}

// Warm appends through the kept chains, on the chains of 100, 20,000 and 99,979 entries in a
// store with nothing kept yet (a server just started). Each chain's first append builds its kept
// chain ("first_ms_<n>"; the long chain's beside the verify floor, "over_floor"). Then 20 rounds
// of one append to each chain, in an order that turns every round, so that the three see the
// same machine at the same moments: the medians ("median_ms_<n>", and the calling thread's CPU,
// "cpu_ms_<n>") and their ratios to the chain of 100 ("over_100_<n>", "cpu_over_100_<n>") come
// from one run.
void BM_WarmAppend(benchmark::State& state) {
  Fixture& f = Shared();
  const store::Store s = f.store->WithChainCache(trust::kDefaultChainCacheBytes, f.pool);
  store::AuthRepository repo(s);
  ManualClock clock(f.now);
  struct Run {
    std::size_t length;
    AppendChain* chain;
    double first = 0;
    std::vector<double> wall, cpu;
  };
  std::vector<Run> runs;
  for (std::size_t n : {std::size_t{100}, std::size_t{20000}, kLongChain}) {
    runs.push_back(
        Run{.length = n, .chain = &f.appends[{n, true}], .first = 0, .wall = {}, .cpu = {}});
  }
  for (Run& r : runs) {
    auto first = AppendOne(repo, *r.chain, clock);
    if (!first) {
      state.SkipWithError(first.error().Message().c_str());
      return;
    }
    r.first = first->wall;
  }
  for (auto _ : state) {
    for (std::size_t round = 0; round + 1 < kAppends; ++round) {
      for (std::size_t k = 0; k < runs.size(); ++k) {
        Run& r = runs[(round + k) % runs.size()];
        auto took = AppendOne(repo, *r.chain, clock);
        if (!took) {
          state.SkipWithError(took.error().Message().c_str());
          return;
        }
        r.wall.push_back(took->wall);
        r.cpu.push_back(took->cpu);
      }
    }
  }
  const double wall_100 = bench::Median(runs[0].wall);
  const double cpu_100 = bench::Median(runs[0].cpu);
  for (const Run& r : runs) {
    const std::string n = std::to_string(r.length);
    state.counters["first_ms_" + n] = r.first * 1e3;
    state.counters["median_ms_" + n] = bench::Median(r.wall) * 1e3;
    state.counters["cpu_ms_" + n] = bench::Median(r.cpu) * 1e3;
    if (r.length == 100) continue;
    state.counters["over_100_" + n] = bench::Median(r.wall) / wall_100;
    state.counters["cpu_over_100_" + n] = bench::Median(r.cpu) / cpu_100;
  }
  if (FloorSeconds() > 0) state.counters["over_floor"] = runs.back().first / FloorSeconds();
}
BENCHMARK(BM_WarmAppend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Appends through a full replay each time (no kept chains): the first after start as
// "first_ms", the median of the iterations after it as "median_ms". Args: chain length.
void BM_AppendReplayed(benchmark::State& state) {
  Fixture& f = Shared();
  const auto length = static_cast<std::size_t>(state.range(0));
  AppendChain& c = f.appends[{length, false}];
  const store::Store s = f.store->WithChainCache(0, f.pool);
  store::AuthRepository repo(s);
  ManualClock clock(f.now);
  auto first = AppendOne(repo, c, clock);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    auto took = AppendOne(repo, c, clock);
    if (!took) {
      state.SkipWithError(took.error().Message().c_str());
      break;
    }
    state.SetIterationTime(took->wall);
    times.push_back(took->wall);
  }
  state.counters["first_ms"] = first->wall * 1e3;
  state.counters["median_ms"] = bench::Median(times) * 1e3;
  if (length == kLongChain && FloorSeconds() > 0) {
    state.counters["over_floor"] = first->wall / FloorSeconds();
  }
}
BENCHMARK(BM_AppendReplayed)
    ->ArgNames({"entries"})
    ->Arg(100)
    ->Iterations(kAppends - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendReplayed)
    ->ArgNames({"entries"})
    ->Arg(kLongChain)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A new entry offered to a chain at the count limit. Args: 1 for the kept chains (0: none).
void BM_AppendAtLimit(benchmark::State& state) {
  Fixture& f = Shared();
  const store::Store s =
      f.store->WithChainCache(state.range(0) == 1 ? trust::kDefaultChainCacheBytes : 0);
  store::AuthRepository repo(s);
  ManualClock clock(f.now);
  const Context bg = Context::Background();
  for (auto _ : state) {
    auto r = repo.AppendNodeTrustEntry(bg, Fixture::kLimitWS, f.beyond_limit, &clock);
    if (r || !r.error().Is(auth::ErrTrustLimitExceeded)) {
      state.SkipWithError(r ? "stored past the limit" : r.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_AppendAtLimit)
    ->ArgNames({"cache"})
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every row of the chain at the limit read through storage: what a refused append cost when it
// read the chain before counting it.
void BM_ReadAllRowsAtLimit(benchmark::State& state) {
  Fixture& f = Shared();
  store::RelayRepository repo(*f.store);
  const Context bg = Context::Background();
  for (auto _ : state) {
    auto rows = repo.GetAllTrustEntries(bg, Fixture::kLimitWS);
    if (!rows || rows->size() != 100000) {
      state.SkipWithError(rows ? "wrong row count" : rows.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ReadAllRowsAtLimit)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
