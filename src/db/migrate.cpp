/*
 * Turns embedded SQL files into a version-sorted list and brings a database up to it.
 * ParseMigrations splits each file into its sections, and its result is what Migrator::Create
 * expects. Up pins one pooled connection and passes it through Lock, ReadVersions, Apply for each
 * version not yet recorded, and Unlock. They must share that connection because the advisory lock
 * belongs to its session. A failed Apply stops the run, but Unlock still follows it.
 */
#include "src/db/migrate.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace brimoth::db {
namespace {

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version bigint PRIMARY KEY,"
    " applied_at timestamptz NOT NULL DEFAULT now())";
// to_regclass gives NULL for an unknown table instead of raising an error, so this yields a plain
// boolean.
constexpr std::string_view kVersionTableExists =
    "SELECT to_regclass('schema_migrations') IS NOT NULL";
constexpr std::string_view kSelectVersions =
    "SELECT version FROM schema_migrations ORDER BY version";
constexpr std::string_view kInsertVersion = "INSERT INTO schema_migrations (version) VALUES ($1)";
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock($1)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock($1)";

Error BadFile(std::string_view path, std::string_view why) {
  return Error::New("db: migration " + std::string(path) + ": " + std::string(why));
}

// Used only to recognise markers and comments, so CRLF endings and indentation do not hide a
// marker; the untrimmed line is what gets stored.
std::string_view TrimLine(std::string_view l) {
  while (!l.empty() &&
         (l.back() == '\n' || l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) {
    l.remove_suffix(1);
  }
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  return l;
}

// Probes for the table first, since selecting from a missing one would be an error; a database
// never migrated gives an empty list.
Result<std::vector<std::int64_t>> ReadVersions(const Context& ctx, Querier& q) {
  bool exists = false;
  BRIMOTH_RETURN_IF_ERROR(q.QueryRow(ctx, kVersionTableExists).Scan(exists));
  std::vector<std::int64_t> out;
  if (!exists) return out;
  BRIMOTH_ASSIGN_OR_RETURN(Rows rows, q.Query(ctx, kSelectVersions));
  while (rows.Next()) {
    std::int64_t v = 0;
    BRIMOTH_RETURN_IF_ERROR(rows.Scan(v));
    out.push_back(v);
  }
  return out;
}

}  // namespace

Result<std::vector<Migration>> ParseMigrations(std::span<const EmbeddedFile> files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::string_view path = f.path;
    if (!path.ends_with(".sql")) continue;
    std::string_view base =
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    Migration m;
    // The suffix check above guarantees at least four characters here, the length of ".sql".
    m.name = std::string(base.substr(0, base.size() - 4));
    // Parsing stops at the first non-digit, so "0003_trust.sql" gives 3. A number too large for 64
    // bits sets ec, and a leading minus sign is parsed, which is why the sign is checked too.
    auto [p, ec] = std::from_chars(base.data(), base.data() + base.size(), m.version);
    if (ec != std::errc() || p == base.data() || m.version <= 0) {
      return Fail(BadFile(path, "name does not start with a positive version number"));
    }
    // The section only moves forward, from header to up to down; a marker met in any other state
    // fails the file.
    enum { kHeader, kUp, kDown } section = kHeader;
    std::string_view text = f.data;
    while (!text.empty()) {
      auto nl = text.find('\n');
      // Keeps the newline so that sections are stored byte for byte. A last line without one is
      // taken whole, so each pass consumes something and the loop ends.
      std::string_view raw = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
      text.remove_prefix(raw.size());
      std::string_view line = TrimLine(raw);
      if (line == kUpMarker) {
        if (section != kHeader) return Fail(BadFile(path, "repeated or misplaced up marker"));
        section = kUp;
        continue;
      }
      if (line == kDownMarker) {
        if (section != kUp) return Fail(BadFile(path, "down marker without an up section"));
        section = kDown;
        continue;
      }
      switch (section) {
        case kHeader:
          if (!line.empty() && !line.starts_with("--")) {
            return Fail(BadFile(path, "statement before the up marker"));
          }
          break;
        case kUp:
          m.up += raw;
          break;
        case kDown:
          m.down += raw;
          break;
      }
    }
    // Ending in the down section proves that both markers were seen; either section may still be
    // empty.
    if (section != kDown) return Fail(BadFile(path, "missing up or down marker"));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Sorting has put equal versions side by side, so comparing neighbours is enough: "0001_a.sql"
  // and "01_b.sql" are both version 1.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Fail(Error::New("db: duplicate migration version " + std::to_string(out[i].version)));
    }
  }
  if (out.empty()) return Fail(Error::New("db: no migrations found"));
  return out;
}

// Does not sort or look for duplicates: Up applies the list in the order given here, so pass the
// output of ParseMigrations.
Result<Migrator> Migrator::Create(std::shared_ptr<Pool> pool, std::vector<Migration> migrations,
                                  LockOptions lock) {
  if (!pool) return Fail(Error::New("db: migrator needs a pool"));
  if (migrations.empty()) return Fail(Error::New("db: no migrations found"));
  if (lock.try_retries < 0 || lock.release_retries < 0) {
    return Fail(Error::New("db: negative lock retry count"));
  }
  return Migrator(std::move(pool), std::move(migrations), lock);
}

// Makes try_retries + 1 attempts: the default 60 means 61 tries with 60 waits of 5 s, about five
// minutes. A query error ends the loop at once; only a lock held elsewhere is retried.
Status Migrator::Lock(const Context& ctx, PooledConn& conn) {
  for (int attempt = 0;; ++attempt) {
    bool got = false;
    const Param args[] = {lock_.key};
    BRIMOTH_RETURN_IF_ERROR(conn.QueryRow(ctx, kTryLock, args).Scan(got));
    if (got) return Ok();
    if (attempt >= lock_.try_retries) {
      return Fail(Error::WithCauses(
          "db: migration lock not acquired after " + std::to_string(attempt + 1) + " attempts",
          {ErrLockNotAcquired}));
    }
    // A true result means the context ended during the wait. ErrCanceled stands in if Err()
    // reports no error of its own.
    if (ctx.WaitFor(lock_.try_interval)) {
      auto st = ctx.Err();
      return Fail(Error::Wrap("db: wait for migration lock", st ? ErrCanceled : st.error()));
    }
  }
}

// Succeeds only when the server answers true; false means this session did not hold the lock. A
// broken connection ends the loop early, as no further statement can run on it.
Status Migrator::Unlock(const Context& ctx, PooledConn& conn) {
  Error last = Error::New("db: migration lock not released");
  for (int attempt = 0; attempt <= lock_.release_retries; ++attempt) {
    if (attempt > 0 && ctx.WaitFor(lock_.release_interval)) break;
    if (!conn->Healthy()) break;
    bool released = false;
    const Param args[] = {lock_.key};
    auto st = conn.QueryRow(ctx, kUnlock, args).Scan(released);
    if (st && released) return Ok();
    if (!st) last = st.error();
  }
  return Fail(last);
}

// The version row is inserted in the same transaction as the migration's statements, so a failure
// before COMMIT leaves neither behind.
Status Migrator::Apply(const Context& ctx, PooledConn& conn, const Migration& m) {
  auto fail = [&](const Error& err) -> Status {
    // Up still has to unlock on this connection, and PostgreSQL refuses other statements in a
    // failed transaction until it is rolled back. The rollback gets its own five seconds because
    // ctx may be what ended.
    if (conn->Healthy() && !conn->Idle()) {
      auto [rctx, stop] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(5));
      if (!conn->RunSimple(rctx, "ROLLBACK")) conn->MarkBroken();
      stop();
    }
    return Fail(Error::Wrap("apply migration " + m.name, err));
  };
  if (auto r = conn->RunSimple(ctx, "BEGIN"); !r) return fail(r.error());
  if (auto r = conn->RunSimple(ctx, m.up); !r) return fail(r.error());
  const Param args[] = {m.version};
  if (auto r = conn.Exec(ctx, kInsertVersion, args); !r) return fail(r.error());
  // Catches a section that closed the transaction itself, in which case there is nothing left to
  // commit.
  if (!conn->InTransaction()) return fail(ErrTxAborted);
  auto r = conn->RunSimple(ctx, "COMMIT");
  if (!r) return fail(r.error());
  // PostgreSQL can answer COMMIT with the tag "ROLLBACK" and no error, so the tag decides whether
  // the migration counts as applied.
  if (std::string_view(PQcmdStatus(r->get())) != "COMMIT") return fail(ErrCommitRollback);
  return Ok();
}

Status Migrator::Up(const Context& ctx) {
  BRIMOTH_ASSIGN_OR_RETURN(PooledConn conn, pool_->Acquire(ctx));
  BRIMOTH_RETURN_IF_ERROR(Lock(ctx, conn));
  // The lambda confines early returns, so each way out of it leads to the unlock below. Versions
  // are read only once the lock is held, so a run that waited sees what the previous holder
  // applied.
  Status result = [&]() -> Status {
    if (auto r = conn.Exec(ctx, kCreateVersionTable); !r) return Fail(r.error());
    BRIMOTH_ASSIGN_OR_RETURN(auto applied, ReadVersions(ctx, conn));
    std::set<std::int64_t> have(applied.begin(), applied.end());
    for (const auto& m : migrations_) {
      if (have.contains(m.version)) continue;
      BRIMOTH_RETURN_IF_ERROR(Apply(ctx, conn, m));
    }
    return Ok();
  }();
  // The release gets a context of its own, so that a cancelled run still lets go of the lock.
  auto [uctx, stop] =
      WithTimeout(WithoutCancel(ctx),
                  lock_.release_interval * (lock_.release_retries + 1) + std::chrono::seconds(5));
  // With the default options the budget is 2 s * 31 + 5 s = 67 s, which covers the 60 s of waiting
  // between tries. A failed unlock does not change the result of the run.
  if (!Unlock(uctx, conn)) {
    // Ending the session releases a session lock as surely as unlocking does.
    conn->MarkBroken();
  }
  stop();
  return result;
}

// Takes no lock and creates no table, so it can be called while another run is migrating; it then
// sees the versions committed so far.
Result<std::vector<std::int64_t>> Migrator::Applied(const Context& ctx) {
  BRIMOTH_ASSIGN_OR_RETURN(PooledConn conn, pool_->Acquire(ctx));
  return ReadVersions(ctx, conn);
}

}  // namespace brimoth::db
