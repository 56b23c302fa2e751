// Schema migrations: numbered SQL files with an Up and a Down section, applied in version order,
// each in a transaction of its own together with its row in the version table, under a
// session-level advisory lock held on one pinned connection.
//
// File layout: the name starts with the version number ("0003_trust.sql"); lines before the
// "-- migrate:up" marker are comments; the Up section runs to "-- migrate:down", the Down
// section to the end. A section is sent whole in the simple protocol, so it needs no splitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/embed.hpp"
#include "src/base/error.hpp"
#include "src/db/pool.hpp"

namespace brimoth::db {

inline constexpr std::string_view kUpMarker = "-- migrate:up";
inline constexpr std::string_view kDownMarker = "-- migrate:down";
inline constexpr std::string_view kVersionTable = "schema_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string name;  // the file name without ".sql"
  std::string up;
  std::string down;
};

// Parses the ".sql" files of `files` into migrations sorted by version. Fails on a file without
// both markers, text before the Up marker that is not a comment, or a repeated version.
Result<std::vector<Migration>> ParseMigrations(std::span<const EmbeddedFile> files);

struct LockOptions {
  std::int64_t key = 0;
  // A non-blocking try, repeated after `try_interval` up to `try_retries` more times.
  std::chrono::nanoseconds try_interval = std::chrono::seconds(5);
  int try_retries = 60;
  // Release, repeated after `release_interval` up to `release_retries` more times.
  std::chrono::nanoseconds release_interval = std::chrono::seconds(2);
  int release_retries = 30;
};

inline const Error ErrLockNotAcquired = Error::New("db: migration lock not acquired");

class Migrator {
 public:
  static Result<Migrator> Create(std::shared_ptr<Pool> pool, std::vector<Migration> migrations,
                                 LockOptions lock);

  // Applies every missing migration in ascending order; does nothing when none is missing.
  Status Up(const Context& ctx);
  // The versions recorded in the version table (none when it does not exist yet).
  Result<std::vector<std::int64_t>> Applied(const Context& ctx);

 private:
  Migrator(std::shared_ptr<Pool> pool, std::vector<Migration> migrations, LockOptions lock)
      : pool_(std::move(pool)), migrations_(std::move(migrations)), lock_(lock) {}
  Status Lock(const Context& ctx, PooledConn& conn);
  Status Unlock(const Context& ctx, PooledConn& conn);
  Status Apply(const Context& ctx, PooledConn& conn, const Migration& m);

  std::shared_ptr<Pool> pool_;
  std::vector<Migration> migrations_;
  LockOptions lock_;
};

}  // namespace brimoth::db
