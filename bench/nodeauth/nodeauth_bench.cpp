// Node-signed request checks per second against a real PostgreSQL, on a workspace chain of 10
// and of 10,000 entries, for good requests and for requests with a made-up signature. With the
// head-keyed replay cache the long chain should keep at least 0.8 of the short chain's rate;
// the same check with the cache turned off shows what each request would otherwise cost.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL (a local
// one); the benchmark creates a database of its own there and drops it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/brimoth-central/hooks.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth {
namespace {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

const Time kStart = FromUnixSeconds(1767261600);

std::string ServerUrl() {
  for (const char* var : {"BRIMOTH_BENCH_DATABASE_URL", "BRIMOTH_TEST_DATABASE_URL"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  std::cerr << "set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL\n";
  std::exit(2);
}

std::string WithParam(const std::string& url, const std::string& kv) {
  bool is_url = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (!is_url) return url + " " + kv;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

void Admin(const std::string& sql) {
  PGconn* c = PQconnectdb(ServerUrl().c_str());
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::cerr << sql << ": " << PQerrorMessage(c) << "\n";
    std::exit(2);
  }
  PQclear(r);
  PQfinish(c);
}

void Must(const Status& st, std::string_view what) {
  if (!st) {
    std::cerr << what << ": " << st.error().Message() << "\n";
    std::exit(2);
  }
}

const TestKey& Root() {
  static const TestKey k = TestKey::FromNumber(1);
  return k;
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
  b.Genesis(Root(), TestKey::FromNumber(2));
  b.AddNode(root, Approver(n));
  b.SetApprover(root, Approver(n).NodeID(), true);
  std::vector<std::string> nodes;
  std::uint32_t next = 100;
  for (std::size_t i = 0; b.Entries().size() < n; ++i) {
    if (i % 50 == 0) b.Advance(std::chrono::seconds(1));
    if (i % 4 == 0 || nodes.empty()) {
      TestKey k = TestKey::FromNumber(next++);
      b.AddNode(root, k);
      nodes.push_back(k.NodeID());
    } else if (i % 4 == 1) {
      b.AddDevice(root, TestKey::FromNumber(next++));
    } else {
      b.SetNode(root, nodes[i % nodes.size()], "user" + std::to_string(i), std::nullopt);
    }
  }
  *end = b.Now();
  return b.Entries();
}

// One database with a workspace per chain length, stored row by row (the append path would
// replay every prefix).
struct Fixture {
  std::string dbname = "brimoth_bench_nodeauth_" + std::to_string(getpid());
  std::unique_ptr<store::Store> store;
  Time now{};

  Fixture() {
    Admin("CREATE DATABASE " + dbname);
    auto s = store::Store::Open(Context::Background(), WithParam(ServerUrl(), "dbname=" + dbname));
    if (!s) {
      std::cerr << s.error().Message() << "\n";
      std::exit(2);
    }
    store = std::make_unique<store::Store>(std::move(*s));
    Must(store->Migrate(Context::Background()), "migrate");
    for (std::size_t n : {10, 10000}) Fill("w_bench" + std::to_string(n), n);
  }
  ~Fixture() {
    store->Close();
    Admin("DROP DATABASE " + dbname + " WITH (FORCE)");
  }

  void Fill(const std::string& ws, std::size_t n) {
    Time end;
    auto entries = Chain(ws, n, &end);
    if (end > now) now = end;
    const Context bg = Context::Background();
    Must(store->Normal(bg,
                       [&](db::Tx& tx) -> Status {
                         const db::Param w[] = {ws};
                         BRIMOTH_RETURN_IF_ERROR(tx.Exec(
                             bg, "INSERT INTO workspaces (id, name) VALUES ($1, 'bench')", w));
                         const std::string id = Approver(n).NodeID();
                         const db::Param node[] = {id, ws};
                         BRIMOTH_RETURN_IF_ERROR(tx.Exec(
                             bg,
                             "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) "
                             "VALUES ($1, $2, 'n', 'mh', '{}')",
                             node));
                         return Ok();
                       }),
         "workspace");
    for (std::size_t i = 0; i < entries.size(); i += 500) {
      Must(store->Normal(bg,
                         [&](db::Tx& tx) -> Status {
                           for (std::size_t j = i; j < std::min(i + 500, entries.size()); ++j) {
                             auto hash = trust::Hash(entries[j]);
                             if (!hash) return Fail(hash.error());
                             auto parsed = trust::Parse(entries[j]);
                             if (!parsed) return Fail(parsed.error());
                             Bytes raw = *sig::Decode(*hash);
                             db::Json doc;
                             doc.text = entries[j];
                             const db::Param args[] = {ws, static_cast<std::int64_t>(j), raw, doc,
                                                       parsed->Kind};
                             BRIMOTH_RETURN_IF_ERROR(tx.Exec(
                                 bg,
                                 "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
                                 "VALUES ($1, $2, $3, $4, $5)",
                                 args));
                           }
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
  nodeauth::Verifier v(repo, clock, Logger(), state.range(2) == 1 ? 1024 : 0);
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
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
