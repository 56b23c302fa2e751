// The account purge against a real PostgreSQL, in one run:
//   - a small account (one workspace with a few rows in every table the purge touches) purged
//     from an otherwise empty database, against the same purge while every touched table holds
//     100,000 other accounts' rows (the purge indexes should keep it within 2x), and once more
//     in the crowded database with those indexes dropped, to show what they save;
//   - the purge of an account whose workspace holds 100,000 trust entries, 1,000 nodes and
//     10,000 mails.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL (a local
// one); the benchmark creates databases of its own there and drops them at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "bench/common/db.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/store.hpp"

namespace brimoth {
namespace {

using bench::Database;

// `accounts` accounts named from `p`, each with one workspace and one row in every table the
// purge touches; account k's workspace also holds `nodes` nodes, `entries` trust entries and
// its address `mails` mails.
void Seed(Database& db, const std::string& p, int accounts, int nodes = 1, int entries = 1,
          int mails = 1) {
  const std::string n = std::to_string(accounts);
  const std::string g = " FROM generate_series(1, " + n + ") g";
  const std::string u = "'" + p + "_u' || g";
  const std::string ws = "'" + p + "_w' || g";
  const std::string email = "'" + p + "' || g || '@X.test'";
  db.Sql("INSERT INTO users (id, email, email_verified, deleted_at) SELECT " + u + ", " + email +
         ", true, now() - interval '31 days'" + g);
  db.Sql("INSERT INTO identities (id, user_id, provider, subject, email) SELECT '" + p +
         "_i' || g, " + u + ", 'github', '" + p + "_s' || g, " + email + g);
  db.Sql("INSERT INTO workspaces (id, name) SELECT " + ws + ", 'w'" + g);
  db.Sql("INSERT INTO workspace_members (workspace_id, user_id) SELECT " + ws + ", " + u + g);
  db.Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) SELECT '" + p +
         "_n' || g || '_' || k, " + ws + ", 'n', 'm', '{}'" + g + ", generate_series(1, " +
         std::to_string(nodes) + ") k");
  db.Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) SELECT " + ws +
         ", k, sha256((g || '_' || k)::bytea), '{}', 'add_node'" + g + ", generate_series(1, " +
         std::to_string(entries) + ") k");
  db.Sql("INSERT INTO relay_usage (workspace_id, hour) SELECT " + ws + ", now()" + g);
  db.Sql(
      "INSERT INTO enrollments (id, user_code, poll_secret_hash, node_rec, info, status, "
      "workspace_id, approved_by, expires_at) SELECT '" +
      p + "_e' || g, '" + p + "_e' || g, sha256(g::text::bytea), '{}', '{}', 'approved', " + ws +
      ", " + u + ", now()" + g);
  db.Sql("INSERT INTO devices_meta (device_id, workspace_id, user_id) SELECT '" + p + "_d' || g, " +
         ws + ", " + u + g);
  db.Sql("INSERT INTO pending_devices (id, user_id, pair_code, device_rec, expires_at) SELECT '" +
         p + "_p' || g, " + u + ", '" + p + "_p' || g, '{}', now()" + g);
  db.Sql("INSERT INTO cli_tokens (id, user_id, token_hash, expires_at) SELECT '" + p +
         "_t' || g, " + u + ", sha256(('" + p + "_t' || g)::bytea), now() + interval '1 day'" + g);
  db.Sql(
      "INSERT INTO cli_requests (id, user_code, poll_secret_hash, status, user_id, expires_at) "
      "SELECT '" +
      p + "_c' || g, '" + p + "_c' || g, sha256(g::text::bytea), 'approved', " + u + ", now()" + g);
  db.Sql(
      "INSERT INTO relay_tickets (ticket_hash, user_id, node_id, sid, expires_at) SELECT "
      "sha256(('" +
      p + "_r' || g)::bytea), " + u + ", 'n', '\\x00', now()" + g);
  db.Sql(
      "INSERT INTO web_sessions (id_hash, user_id, last_seen_at, expires_at) SELECT "
      "sha256(('" +
      p + "_s' || g)::bytea), " + u + ", now(), now() + interval '1 day'" + g);
  db.Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, status) SELECT '" + p +
         "_m' || g || '_' || k, lower(" + email + "), 'device_added', 'en', '{}', 'sent'" + g +
         ", generate_series(1, " + std::to_string(mails) + ") k");
  db.Sql("INSERT INTO audit_meta (user_id, event, at) SELECT " + u + ", 'e', now()" + g);
}

constexpr const char* kDropPurgeIndexes =
    "DROP INDEX mail_outbox_to_email, nodes_workspace, enrollments_workspace, "
    "enrollments_approved_by, workspace_members_user, identities_user, devices_meta_user, "
    "cli_tokens_user, cli_requests_user, web_sessions_user, relay_tickets_user, audit_meta_user, "
    "audit_meta_anonymous_at";

// Purges a fresh account per iteration, one that `seed` writes under a prefix of its own made from
// `tag`; only the purge is timed.
void PurgeEach(benchmark::State& state, Database& db, std::string_view tag,
               const std::function<void(const std::string& prefix)>& seed) {
  store::AuthRepository repo = store::NewAuthRepository(*db.store);
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string p = std::string(tag) + std::to_string(k++);
    seed(p);
    state.ResumeTiming();
    auto st = repo.PermanentlyDeleteUser(Context::Background(), p + "_u1", p + "1@X.test",
                                         SystemClock().Now());
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Purges a fresh small account per iteration.
void PurgeSmall(benchmark::State& state, Database& db) {
  PurgeEach(state, db, "t", [&](const std::string& p) { Seed(db, p, 1); });
}

void BM_PurgeSmallEmptyDatabase(benchmark::State& state) {
  static Database db("brimoth_bench_purge_empty");
  PurgeSmall(state, db);
}
BENCHMARK(BM_PurgeSmallEmptyDatabase)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

Database& Crowded() {
  static Database* db = [] {
    auto* d = new Database("brimoth_bench_purge_crowded");
    Seed(*d, "o", 100000);
    d->Sql("VACUUM ANALYZE");
    return d;
  }();
  return *db;
}

void BM_PurgeSmallAmong100kAccounts(benchmark::State& state) { PurgeSmall(state, Crowded()); }
BENCHMARK(BM_PurgeSmallAmong100kAccounts)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_PurgeSmallAmong100kAccountsNoIndexes(benchmark::State& state) {
  Database& db = Crowded();
  db.Sql(kDropPurgeIndexes);
  PurgeSmall(state, db);
}
BENCHMARK(BM_PurgeSmallAmong100kAccountsNoIndexes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_PurgeLargeWorkspace(benchmark::State& state) {
  static Database db("brimoth_bench_purge_large");
  PurgeEach(state, db, "big", [&](const std::string& p) {
    Seed(db, p, 1, 1000, 100000, 10000);
    db.Sql("ANALYZE");
  });
}
BENCHMARK(BM_PurgeLargeWorkspace)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
