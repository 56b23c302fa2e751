#include "bench/common/db.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>

namespace brimoth::bench {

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

void Admin(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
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

}  // namespace brimoth::bench
