// Transaction overhead of the database layer against the same server in one run:
//   - an empty ReadOnly transaction through Store vs. BEGIN READ ONLY/COMMIT over raw libpq on
//     one connection (the layer should reach at least 0.9 of the raw rate);
//   - Normal and Critical, which cost one exchange more for the durability statement;
//   - a pool of 8 under 8 to 64 threads: throughput should stay flat, and afterwards every
//     connection is back (no loss, no leak).
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL; it should
// be a local one (loopback or Unix socket).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "src/central/store/store.hpp"

namespace {

using brimoth::Context;
using brimoth::Ok;
using brimoth::Status;
using brimoth::db::Tx;
using brimoth::store::Store;

std::string Url() {
  for (const char* var : {"BRIMOTH_BENCH_DATABASE_URL", "BRIMOTH_TEST_DATABASE_URL"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  std::cerr << "set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL\n";
  std::exit(2);
}

std::string WithPool(const std::string& url, int n) {
  bool is_url = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (!is_url) return url + " pool_max_conns=" + std::to_string(n);
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "pool_max_conns=" + std::to_string(n);
}

Store& SharedStore(int pool_size) {
  static Store s8 = [] {
    auto s = Store::Open(Context::Background(), WithPool(Url(), 8));
    if (!s) {
      std::cerr << s.error().Message() << "\n";
      std::exit(2);
    }
    return *s;
  }();
  static Store s1 = [] {
    auto s = Store::Open(Context::Background(), WithPool(Url(), 1));
    if (!s) std::exit(2);
    return *s;
  }();
  return pool_size == 1 ? s1 : s8;
}

void Exec(PGconn* c, const char* sql, benchmark::State& state) {
  PGresult* r = PQexec(c, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQerrorMessage(c));
  PQclear(r);
}

void BM_RawReadOnly(benchmark::State& state) {
  PGconn* c = PQconnectdb(Url().c_str());
  if (PQstatus(c) != CONNECTION_OK) state.SkipWithError(PQerrorMessage(c));
  for (auto _ : state) {
    Exec(c, "BEGIN READ ONLY", state);
    Exec(c, "COMMIT", state);
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(c);
}
BENCHMARK(BM_RawReadOnly)->UseRealTime();

void BM_RawSyncCommit(benchmark::State& state) {
  PGconn* c = PQconnectdb(Url().c_str());
  if (PQstatus(c) != CONNECTION_OK) state.SkipWithError(PQerrorMessage(c));
  for (auto _ : state) {
    Exec(c, "BEGIN", state);
    Exec(c, "SET LOCAL synchronous_commit = 'on'", state);
    Exec(c, "COMMIT", state);
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(c);
}
BENCHMARK(BM_RawSyncCommit)->UseRealTime();

template <Status (Store::*Class)(const Context&, const brimoth::store::TxFunc&) const>
void BM_Store(benchmark::State& state) {
  Store& s = SharedStore(1);
  const Context ctx = Context::Background();
  const brimoth::store::TxFunc empty = [](Tx&) { return Ok(); };
  for (auto _ : state) {
    if (auto st = (s.*Class)(ctx, empty); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Store<&Store::ReadOnly>)->Name("BM_StoreReadOnly")->UseRealTime();
BENCHMARK(BM_Store<&Store::Normal>)->Name("BM_StoreNormal")->UseRealTime();
BENCHMARK(BM_Store<&Store::Critical>)->Name("BM_StoreCritical")->UseRealTime();

void BM_PoolContention(benchmark::State& state) {
  Store& s = SharedStore(8);
  const Context ctx = Context::Background();
  const brimoth::store::TxFunc work = [&ctx](Tx& tx) -> Status {
    auto r = tx.Exec(ctx, "SELECT 1");
    if (!r) return brimoth::Fail(r.error());
    return Ok();
  };
  for (auto _ : state) {
    if (auto st = s.ReadOnly(ctx, work); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Other threads may still be finishing their last transaction; the final check is in main.
    state.counters["pool_total"] = s.pool()->Stats().total;
  }
}
BENCHMARK(BM_PoolContention)->ThreadRange(8, 64)->UseRealTime();

// Keeps each run's rate so that the figures the targets name can be printed as ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output usually goes to a log file.
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& a, const std::string& b) const {
    auto x = rates_.find(a);
    auto y = rates_.find(b);
    if (x == rates_.end() || y == rates_.end() || y->second == 0) return;
    std::cout << what << ": " << x->second / y->second << "\n";
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatio("ReadOnly through Store / raw BEGIN READ ONLY+COMMIT",
                      "BM_StoreReadOnly/real_time", "BM_RawReadOnly/real_time");
  reporter.PrintRatio("Critical through Store / raw BEGIN+SET LOCAL+COMMIT",
                      "BM_StoreCritical/real_time", "BM_RawSyncCommit/real_time");
  reporter.PrintRatio("pool of 8: 64 threads / 8 threads", "BM_PoolContention/real_time/threads:64",
                      "BM_PoolContention/real_time/threads:8");
  auto st = SharedStore(8).pool()->Stats();
  std::cout << "pool of 8 after the run: total=" << st.total << " idle=" << st.idle
            << " in_use=" << st.in_use << " waiting=" << st.waiting << " created=" << st.created
            << " closed=" << st.closed << " acquired=" << st.acquired << "\n";
  bool ok = st.in_use == 0 && st.waiting == 0 && st.idle == st.total && st.total <= 8;
  std::cout << (ok ? "no lost or leaked connection\n" : "CONNECTION ACCOUNTING MISMATCH\n");
  return ok ? 0 : 1;
}
