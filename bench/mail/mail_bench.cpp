// The mail outbox against a real PostgreSQL and a loopback mail API stand-in, in one run:
//   - ListPending with 50 queued mails next to 1,000,000 delivered ones, against the same 50 in
//     an otherwise empty table (the partial index should keep it within 2x), and once more with
//     the index dropped, to show what it saves;
//   - back-to-back ProcessPending over 10,000 queued mails, one TCP connection to the stand-in
//     (target: at least 300 mails/s), against 10,000 bare POSTs of the same client to the same
//     stand-in as the baseline.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL (a local
// one); the benchmark creates databases of its own there and drops them at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bench/common/db.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/outbox.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/worker.hpp"
#include "src/central/store/store.hpp"
#include "src/net/http_client.hpp"
#include "src/net/server.hpp"

namespace brimoth {
namespace {

using bench::Must;

using bench::Database;

constexpr const char* kQueued50 =
    "INSERT INTO mail_outbox (id, to_email, template, locale, params, created_at) "
    "SELECT 'q_' || g, 'u' || g || '@x.test', 'device_added', 'en', '{}', "
    "now() - interval '1 hour' + g * interval '1 second' FROM generate_series(1, 50) g";

Database& EmptyOutbox() {
  static Database* db = [] {
    auto* d = new Database("brimoth_bench_mail_empty");
    d->Sql(kQueued50);
    d->Sql("ANALYZE mail_outbox");
    return d;
  }();
  return *db;
}

Database& FullOutbox() {
  static Database* db = [] {
    auto* d = new Database("brimoth_bench_mail_full");
    d->Sql(
        "INSERT INTO mail_outbox (id, to_email, template, locale, params, status, attempts, "
        "created_at, sent_at) "
        "SELECT 's_' || g, 'u' || (g % 5000) || '@x.test', 'device_added', 'en', "
        "'{\"target_name\":\"laptop\"}', 'sent', g % 3, "
        "now() - interval '90 days' + g * interval '5 seconds', now() "
        "FROM generate_series(1, 1000000) g");
    d->Sql(kQueued50);
    d->Sql("VACUUM ANALYZE mail_outbox");
    return d;
  }();
  return *db;
}

void ListPending(benchmark::State& state, Database& db) {
  mail::SQLOutboxStore outbox(db.store.get());
  for (auto _ : state) {
    auto r = outbox.ListPending(Context::Background(), 50);
    if (!r || r->size() != 50) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListPendingEmptyTable(benchmark::State& state) { ListPending(state, EmptyOutbox()); }
BENCHMARK(BM_ListPendingEmptyTable)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ListPendingMillionSent(benchmark::State& state) { ListPending(state, FullOutbox()); }
BENCHMARK(BM_ListPendingMillionSent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ListPendingMillionSentNoIndex(benchmark::State& state) {
  Database& db = FullOutbox();
  db.Sql("DROP INDEX IF EXISTS mail_outbox_queued");
  ListPending(state, db);
  db.Sql(
      "CREATE INDEX mail_outbox_queued ON mail_outbox ((attempts > 0), created_at) "
      "WHERE status = 'queued'");
}
BENCHMARK(BM_ListPendingMillionSentNoIndex)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The mail API stand-in: answers every POST at once, and counts the connections it saw.
struct Peer {
  std::unique_ptr<net::Server> server;
  std::string base;
  std::mutex mu;
  std::set<std::string> peers;

  Peer() {
    net::ServerOptions o;
    o.handler = [this](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lock(mu);
        peers.insert(r.remote_addr);
      }
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"id":"bench"})");
    };
    auto l = net::Listener::Listen("127.0.0.1", 0);
    if (!l) std::exit(2);
    base = "http://127.0.0.1:" + std::to_string(l->Port());
    server = std::make_unique<net::Server>(std::move(o));
    Must(server->Start(std::move(*l)), "start peer");
  }
  std::size_t Connections() {
    std::lock_guard lock(mu);
    return peers.size();
  }
};

constexpr int kMails = 10000;

void BM_ProcessPending10k(benchmark::State& state) {
  static Database db("brimoth_bench_mail_worker");
  Peer peer;
  auto mailer = mail::NewResendMailer(secret::Secret("bench-key"), "ops@x.test", peer.base);
  if (!mailer) std::exit(2);
  auto outbox = mail::NewSQLOutboxStore(db.store.get());
  mail::Worker worker(outbox, *mailer, {"https://console.example.test", "support@example.test"});
  for (auto _ : state) {
    state.PauseTiming();
    db.Sql("TRUNCATE mail_outbox");
    db.Sql(
        "INSERT INTO mail_outbox (id, to_email, template, locale, params, created_at) "
        "SELECT 'm_' || g, 'u' || g || '@x.test', 'device_added', 'en', "
        "'{\"target_name\":\"laptop\",\"client_ip\":\"203.0.113.7\"}', "
        "now() - interval '1 hour' + g * interval '1 millisecond' "
        "FROM generate_series(1, " +
        std::to_string(kMails) + ") g");
    state.ResumeTiming();
    for (int pass = 0; pass < kMails / 50; ++pass) {
      Must(worker.ProcessPending(Context::Background()), "pass");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMails);
  state.counters["connections"] = static_cast<double>(peer.Connections());
}
BENCHMARK(BM_ProcessPending10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BarePost10k(benchmark::State& state) {
  Peer peer;
  auto client = net::NewHttpClient();
  if (!client) std::exit(2);
  net::ClientRequest req;
  req.method = "POST";
  req.url = peer.base + "/emails";
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"from":"ops@x.test","to":["u@x.test"],"subject":"s","text":"t"})";
  for (auto _ : state) {
    for (int i = 0; i < kMails; ++i) {
      auto r = (*client)->Do(Context::Background(), req);
      if (!r || r->status != 200) std::exit(2);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMails);
  state.counters["connections"] = static_cast<double>(peer.Connections());
}
BENCHMARK(BM_BarePost10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace brimoth

int main(int argc, char** argv) {
  if (!brimoth::mail::LoadLayouts()) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
