// The pool configuration, read only from the database URL: its connection parameters go to
// libpq, its "pool_" parameters size the pool and are stripped before libpq sees them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/error.hpp"
#include "src/db/conn.hpp"

namespace brimoth::db {

inline const Error ErrInvalidConfig = Error::New("db: invalid connection configuration");

struct PoolConfig {
  ConnParams conn;
  // pool_max_conns; by default the larger of 4 and the number of CPUs.
  int max_conns = 4;
  // pool_max_conn_lifetime: a connection older than this is closed when it comes back.
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  // pool_max_conn_idle_time: a connection idle longer than this is closed instead of reused.
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
  // A connection idle at least this long is checked for a session the server ended before it
  // is handed out (a non-blocking look at its socket).
  std::chrono::nanoseconds health_check_after_idle = std::chrono::seconds(1);
};

// Accepts a "postgres://" or "postgresql://" URL or a key=value connection string. Failures
// wrap ErrInvalidConfig and never echo the text, which may hold a password.
Result<PoolConfig> ParseConfig(std::string_view url);

}  // namespace brimoth::db
