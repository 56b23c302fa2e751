// The PostgreSQL server of the storage benchmarks, which create a database of their own there
// and drop it at the end, and their fixtures' trust chains. Every failure ends the benchmark
// with exit status 2.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::bench {

// BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL (a local scripts/pg-cluster.sh).
std::string ServerUrl();

// `url` with one more connection parameter `kv` ("dbname=x"), as a URL or a key=value string.
std::string WithParam(const std::string& url, const std::string& kv);

// Runs `sql` (no rows) on the database of `url`.
void Admin(const std::string& url, const std::string& sql);

// Ends the benchmark, naming `what`, when `st` failed.
void Must(const Status& st, std::string_view what);

// A migrated database of its own on the server, named from `prefix` and the process id, dropped
// when it goes.
struct Database {
  std::string name;
  std::string url;
  std::unique_ptr<store::Store> store;

  explicit Database(const std::string& prefix);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  void Sql(const std::string& sql) const { Admin(url, sql); }
};

// Stores the entries of workspace `ws`'s trust chain, from seq 0, 500 to a transaction.
void StoreChain(store::Store& st, const std::string& ws, const std::vector<std::string>& entries);

}  // namespace brimoth::bench
