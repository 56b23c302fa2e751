// An enrollment approval into a workspace whose chain holds 10,000 entries, against a warm
// append to that chain (the kept chain at the stored head, extended by one entry), a warm
// replay of it and a read of it from storage in the same run; the approved poll, which
// returns the whole chain, with its size; and the first lookup after a start (no signature
// remembered), which replays the chain's first page on the server's pool, beside the floor of
// that replay. Storage and the service replay on a pool of one thread per core the process may
// use, as a server does.
//
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL; a database
// "brimoth_enroll_bench" is created on it afresh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/common/floor.hpp"
#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/task_pool.hpp"
#include "src/central/enroll/service.hpp"
#include "src/central/enroll/store_repository.hpp"
#include "src/central/store/enroll_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/testing/builder.hpp"

namespace brimoth::enroll {
namespace {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_bench";
constexpr int kEntries = 10000;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(2);
}

std::string ServerURL() {
  for (const char* var : {"BRIMOTH_BENCH_DATABASE_URL", "BRIMOTH_TEST_DATABASE_URL"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  Die("set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL");
}

std::string WithDatabase(const std::string& url, const std::string& db) {
  std::string::size_type slash = url.find('/', url.find("://") + 3);
  std::string::size_type query = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

void Exec(PGconn* c, const std::string& sql, std::vector<std::string> params = {}) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    Die(std::string("exec: ") + PQerrorMessage(c));
  }
  PQclear(r);
}

class fixedUser final : public WebAuthenticator {
 public:
  Result<auth::User> Authenticate(net::Request&, net::ResponseWriter&) override {
    return auth::User{.ID = "u_bench", .Email = "b@example.com", .DisplayName = {}, .Locale = {}};
  }
};

struct World {
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(TaskPool::CoreCount());
  std::unique_ptr<store::Store> store;
  std::unique_ptr<ManualClock> clock;
  std::unique_ptr<ChainBuilder> builder;
  TestKey root = TestKey::FromNumber(1);
  std::shared_ptr<Service> svc;
  std::vector<std::string> stored;  // the chain as storage renders it
  std::uint32_t next_node = 1000;
};

World& TheWorld() {
  static World world = [] {
    World w;
    const std::string server = ServerURL();
    PGconn* admin = PQconnectdb(server.c_str());
    if (PQstatus(admin) != CONNECTION_OK) Die(PQerrorMessage(admin));
    Exec(admin, "DROP DATABASE IF EXISTS brimoth_enroll_bench WITH (FORCE)");
    Exec(admin, "CREATE DATABASE brimoth_enroll_bench");
    PQfinish(admin);
    const std::string url = WithDatabase(server, "brimoth_enroll_bench");
    auto st = store::Store::Open(Context::Background(), url);
    if (!st) Die(st.error().Message());
    if (auto m = st->Migrate(Context::Background()); !m) Die(m.error().Message());
    w.store =
        std::make_unique<store::Store>(st->WithChainCache(trust::kDefaultChainCacheBytes, w.pool));

    const Time t0 = FromUnixSeconds(UnixSeconds(SystemClock().Now())) - std::chrono::hours(24 * 30);
    w.builder = std::make_unique<ChainBuilder>(std::string(kWS), t0);
    ChainBuilder& b = *w.builder;
    const auto by_root = AsDevice(w.root);
    b.Genesis(w.root, TestKey::FromNumber(2));
    const TestKey node0 = TestKey::FromNumber(3);
    b.AddNode(by_root, node0);
    while (b.Entries().size() < static_cast<std::size_t>(kEntries)) {
      b.Advance(std::chrono::seconds(1));
      b.SetNode(by_root, node0.NodeID(), b.Entries().size() % 2 ? "alice" : "bob", std::nullopt);
    }
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) Die(PQerrorMessage(c));
    Exec(c, "INSERT INTO users (id, email, email_verified) VALUES ('u_bench', 'b@x.com', true)");
    Exec(c,
         "INSERT INTO workspaces (id, name, node_limit) VALUES ('w_bench', 'Personal', 1000000)");
    Exec(c, "INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_bench', 'u_bench')");
    Exec(c, "BEGIN");
    for (std::size_t i = 0; i < b.Entries().size(); ++i) {
      const std::string& e = b.Entries()[i];
      auto hash = trust::Hash(e);
      auto parsed = trust::Parse(e);
      if (!hash || !parsed) Die("bad fixture entry");
      auto raw = enc::DecodeBase64URL(*hash);
      Exec(c,
           "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
           "VALUES ($1, $2, decode($3, 'hex'), $4::jsonb, $5)",
           {std::string(kWS), std::to_string(i), enc::Hex(*raw), e, parsed->Kind});
    }
    Exec(c, "COMMIT");
    PQfinish(c);

    w.clock = std::make_unique<ManualClock>(b.Now() + std::chrono::seconds(1));
    b.SetNow(w.clock->Now());
    auto svc = Service::New({.Repository = NewStoreRepository(*w.store),
                             .Auth = std::make_shared<fixedUser>(),
                             .Locator = nullptr,
                             .RateLimiter = nullptr,
                             .PublicConsole = "https://console.example.com",
                             .PublicRelay = "wss://relay.example.com",
                             .CentralAddrs = {},
                             .Clock = w.clock.get(),
                             .Logger = {},
                             .ReplayPool = w.pool});
    if (!svc) Die(svc.error().Message());
    w.svc = *svc;
    auto entries =
        store::NewEnrollRepository(*w.store).TrustEntriesByWorkspace(Context::Background(), kWS);
    if (!entries) Die(entries.error().Message());
    w.stored = std::move(*entries);
    // The first replay fills the signature cache; every figure here is of warm replays.
    auto warm = trust::New(kWS, w.clock.get());
    for (const std::string& e : w.stored) {
      if (!warm->Apply(e)) Die("replay refused an entry");
    }
    return w;
  }();
  return world;
}

// A pending enrollment of a new node; its id and node record.
std::pair<std::string, trust::NodeRec> NewRequest(World& w) {
  TestKey key = TestKey::FromNumber(w.next_node++);
  trust::NodeRec rec =
      trust::testing::MakeNodeRec(key, "host", "mh-" + std::to_string(w.next_node));
  const std::string id = "enr_bench_" + std::to_string(w.next_node);
  const Time now = w.clock->Now();
  auto created = store::NewEnrollRepository(*w.store).CreateEnrollment(
      Context::Background(), id, "C" + std::to_string(w.next_node), Bytes(32, 0),
      boost::json::serialize(trust::testing::ToJSON(rec)), "{}", std::nullopt,
      now + std::chrono::seconds(600), now);
  if (!created) Die(created.error().Message());
  return {id, rec};
}

void BM_WarmReplay(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto chain = trust::New(kWS, w.clock.get());
    for (const std::string& e : w.stored) {
      if (!chain->Apply(e)) Die("replay refused an entry");
    }
    benchmark::DoNotOptimize(chain->Snapshot().Seq);
  }
  state.counters["entries"] = static_cast<double>(w.stored.size());
}
BENCHMARK(BM_WarmReplay)->Unit(benchmark::kMillisecond)->Iterations(10);

// The read of the whole chain from storage, which a kept chain spares an append.
void BM_ReadChain(benchmark::State& state) {
  World& w = TheWorld();
  auto repo = store::NewEnrollRepository(*w.store);
  for (auto _ : state) {
    auto entries = repo.TrustEntriesByWorkspace(Context::Background(), kWS);
    if (!entries) Die(entries.error().Message());
    benchmark::DoNotOptimize(entries->size());
  }
}
BENCHMARK(BM_ReadChain)->Unit(benchmark::kMillisecond)->Iterations(10);

// One entry appended to the chain through storage while the chain is kept at its head: the
// floor of any decision that changes the chain. The first append keeps the chain (untimed).
void BM_WarmAppend(benchmark::State& state) {
  World& w = TheWorld();
  auto repo = store::NewEnrollRepository(*w.store);
  const std::string node0 = TestKey::FromNumber(3).NodeID();
  auto append = [&] {
    w.clock->Advance(std::chrono::seconds(1));
    w.builder->SetNow(w.clock->Now());
    return w.builder->Sign("set_node", trust::testing::SetNodeBody(node0, "carol", std::nullopt),
                           AsDevice(w.root));
  };
  auto store_one = [&](const std::string& entry) {
    auto r =
        repo.AppendTrustEntry(Context::Background(), kWS, "u_bench", entry, false, w.clock.get());
    if (!r || r->Replay) Die("append failed: " + (r ? std::string("replay") : r.error().Message()));
    w.builder->Accept(entry);
  };
  store_one(append());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string entry = append();
    state.ResumeTiming();
    store_one(entry);
  }
}
BENCHMARK(BM_WarmAppend)->Unit(benchmark::kMillisecond)->Iterations(20);

// One approval of a new request at the chain's head; only the handler is timed. The first one
// is not counted (as the first append is not), so both figures are of warm connections.
void BM_Approve(benchmark::State& state) {
  World& w = TheWorld();
  auto approve = [&](bool timed) {
    if (timed) state.PauseTiming();
    w.clock->Advance(std::chrono::seconds(1));
    w.builder->SetNow(w.clock->Now());
    auto [id, rec] = NewRequest(w);
    const std::string entry =
        w.builder->Sign("add_node",
                        trust::testing::AddNodeBody(rec, std::nullopt, "admin",
                                                    trust::NodeKeyExpiry(w.builder->Now())),
                        AsDevice(w.root));
    net::Request r;
    r.method = "POST";
    r.path = "/enroll/" + id + "/approve";
    r.headers.Add("Origin", "https://console.example.com");
    r.params.emplace_back("enroll_id", id);
    r.body = R"({"entry":)" + entry + "}";
    net::RecordingWriter rw;
    if (timed) state.ResumeTiming();
    w.svc->Approve(rw, r);
    if (timed) state.PauseTiming();
    if (rw.StatusCode() != 200) Die("approval failed: " + rw.body());
    w.builder->Accept(entry);
    if (timed) state.ResumeTiming();
  };
  approve(false);
  for (auto _ : state) approve(true);
}
BENCHMARK(BM_Approve)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ApprovedPoll(benchmark::State& state) {
  World& w = TheWorld();
  // One approved request whose poll secret is known.
  w.clock->Advance(std::chrono::seconds(1));
  w.builder->SetNow(w.clock->Now());
  TestKey key = TestKey::FromNumber(w.next_node++);
  trust::NodeRec rec = trust::testing::MakeNodeRec(key, "poller", "mh-poll");
  const std::string id = "enr_bench_poll";
  const std::string secret = std::string(43, 'A');
  auto hash = crypto::Sha256(secret);
  const Time now = w.clock->Now();
  auto repo = store::NewEnrollRepository(*w.store);
  if (!repo.CreateEnrollment(Context::Background(), id, "CPOLL", Bytes(hash.begin(), hash.end()),
                             boost::json::serialize(trust::testing::ToJSON(rec)), "{}",
                             std::nullopt, now + std::chrono::seconds(600), now)) {
    Die("create poll request");
  }
  const std::string entry = w.builder->Sign(
      "add_node",
      trust::testing::AddNodeBody(rec, std::nullopt, "admin", trust::NodeKeyExpiry(now)),
      AsDevice(w.root));
  net::Request ar;
  ar.method = "POST";
  ar.headers.Add("Origin", "https://console.example.com");
  ar.params.emplace_back("enroll_id", id);
  ar.body = R"({"entry":)" + entry + "}";
  net::RecordingWriter aw;
  w.svc->Approve(aw, ar);
  if (aw.StatusCode() != 200) Die("approval failed: " + aw.body());
  w.builder->Accept(entry);
  std::size_t bytes = 0;
  for (auto _ : state) {
    net::Request r;
    r.method = "POST";
    r.body = R"({"enroll_id":")" + id + R"(","poll_secret":")" + secret + R"("})";
    net::RecordingWriter rw;
    w.svc->Poll(rw, r);
    if (rw.StatusCode() != 200) Die("poll failed: " + rw.body());
    bytes = rw.body().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ApprovedPoll)->Unit(benchmark::kMillisecond)->Iterations(20);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The approver's lookup of a pending request as the first trust decision after a start: no
// signature remembered, so the replay of the workspace's first page (1,000 entries) checks every
// one on the pool. Beside it ("over_floor", the median of the iterations) the floor of that
// replay, measured just before each lookup on as many threads.
void BM_ColdLookup(benchmark::State& state) {
  World& w = TheWorld();
  bench::OverFloor figures;
  const std::span<const std::string> page(w.stored.data(),
                                          std::min<std::size_t>(1000, w.stored.size()));
  for (auto _ : state) {
    state.PauseTiming();
    auto [id, rec] = NewRequest(w);
    (void)rec;  // the lookup reads it from storage
    const double floor =
        bench::VerifyFloor(
            page, [&](std::size_t) { return w.root.PublicRaw(); }, w.pool->Threads())
            .wall;
    trust::DefaultSignatureCache().Clear();
    net::Request r;
    r.method = "GET";
    r.raw_query = "code=C" + std::to_string(w.next_node);
    net::RecordingWriter rw;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    w.svc->Lookup(rw, r);
    const double took = Seconds(std::chrono::steady_clock::now() - t0);
    if (rw.StatusCode() != 200) Die("lookup failed: " + rw.body());
    state.SetIterationTime(took);
    figures.Add(took, floor);
  }
  figures.Report(state, w.pool->Threads());
}
// Last: it forgets the remembered signatures, which the figures above assume warm.
BENCHMARK(BM_ColdLookup)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace brimoth::enroll

BENCHMARK_MAIN();
