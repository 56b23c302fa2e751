/*
 * Gives a storage benchmark a PostgreSQL database for its own lifetime. The constructor creates it
 * over a short-lived libpq connection to the server, then opens a store on it and migrates the
 * schema; the destructor undoes this in reverse. `StoreChain` fills the trust table through that
 * store, so it needs the migration done first. Failures go to standard error and end the process.
 */
#include "bench/common/db.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "src/db/pool.hpp"
#include "src/db/types.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"

namespace brimoth::bench {

std::string ServerUrl() {
  for (const char* var : {"BRIMOTH_BENCH_DATABASE_URL", "BRIMOTH_TEST_DATABASE_URL"}) {
    // A variable that is set but empty counts as unset, and the next one is tried.
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  std::cerr << "set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL\n";
  std::exit(2);
}

std::string WithParam(const std::string& url, const std::string& kv) {
  bool is_url = url.starts_with("postgres://") || url.starts_with("postgresql://");
  // The key=value form separates its parameters with spaces.
  if (!is_url) return url + " " + kv;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

void Admin(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  // Only a command without a result set passes, so a SELECT would end the process. A failed
  // connection is caught here as well, since the statement cannot succeed on it.
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    // The head of the statement: bulk inserts of the fixtures run to megabytes.
    std::cerr << sql.substr(0, 200) << ": " << PQerrorMessage(c) << "\n";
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

// The process id keeps runs going on at the same time from claiming the same name.
Database::Database(const std::string& prefix) : name(prefix + "_" + std::to_string(getpid())) {
  Admin(ServerUrl(), "CREATE DATABASE " + name);
  url = WithParam(ServerUrl(), "dbname=" + name);
  auto s = store::Store::Open(Context::Background(), url);
  if (!s) {
    std::cerr << s.error().Message() << "\n";
    std::exit(2);
  }
  store = std::make_unique<store::Store>(std::move(*s));
  Must(store->Migrate(Context::Background()), "migrate");
}

Database::~Database() {
  // The store's connections are closed before the drop, which goes through the server's URL
  // because PostgreSQL refuses to drop the database a session is connected to. FORCE ends sessions
  // that remain.
  store->Close();
  Admin(ServerUrl(), "DROP DATABASE " + name + " WITH (FORCE)");
}

void StoreChain(store::Store& st, const std::string& ws, const std::vector<std::string>& entries) {
  const Context bg = Context::Background();
  for (std::size_t i = 0; i < entries.size(); i += 500) {
    Must(st.Normal(bg,
                   [&](db::Tx& tx) -> Status {
                     // The last batch takes what is left: 1,200 entries go in as 500, 500 and 200.
                     // The index j becomes the entry's seq.
                     for (std::size_t j = i; j < std::min(i + 500, entries.size()); ++j) {
                       BRIMOTH_ASSIGN_OR_RETURN(std::string hash, trust::Hash(entries[j]));
                       BRIMOTH_ASSIGN_OR_RETURN(auto parsed, trust::Parse(entries[j]));
                       db::Json doc;
                       doc.text = entries[j];
                       const db::Param args[] = {ws, static_cast<std::int64_t>(j),
                                                 *sig::Decode(hash), doc, parsed.Kind};
                       BRIMOTH_RETURN_IF_ERROR(tx.Exec(
                           bg,
                           "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
                           "VALUES ($1, $2, $3, $4, $5)",
                           args));
                     }
                     return Ok();
                   }),
         "store chain");
  }
}

}  // namespace brimoth::bench
