/*
 * Opens the connection pool behind a Store, runs repository callbacks in transactions on it and
 * applies the embedded migrations. Critical, Normal and ReadOnly differ only in the durability
 * value and options they hand to transaction, which begins, runs the callback, then commits or
 * rolls back. Copies of a Store share one pool, so closing it through one copy closes it for the
 * others. Most failures come back wrapped with the name of the step that failed.
 */
#include "src/central/store/store.hpp"

#include "src/central/store/migrations.hpp"
#include "src/db/config.hpp"
#include "src/db/migrate.hpp"

namespace brimoth::store {
namespace {

constexpr auto kRollbackTimeout = std::chrono::seconds(5);

Error OpenError(std::string operation, const Error& classification,
                const std::optional<Error>& driver_error) {
  std::optional<Error> cause;
  if (driver_error) {
    // Only the shared sentinel is kept, never driver_error itself, so the driver's text cannot
    // surface through the causes either. Cancellation wins if both match.
    if (driver_error->Is(ErrCanceled)) {
      cause = ErrCanceled;
    } else if (driver_error->Is(ErrDeadlineExceeded)) {
      cause = ErrDeadlineExceeded;
    }
  }
  return Error::Record(databaseOpenError{std::move(operation), classification, cause});
}

}  // namespace

std::string databaseOpenError::Message() const {
  return "store: " + operation + ": " + classification.Message();
}

std::vector<Error> databaseOpenError::Causes() const {
  // Listing both lets a caller match the classification or the cancellation with Is.
  if (contextCause) return {classification, *contextCause};
  return {classification};
}

Result<Store> Store::Open(const Context& ctx, std::string_view url) {
  if (url.empty()) return Fail(OpenError("parse database URL", ErrInvalidDatabaseConfig, {}));
  auto cfg = db::ParseConfig(url);
  if (!cfg) return Fail(OpenError("parse database URL", ErrInvalidDatabaseConfig, cfg.error()));
  // Building the pool opens nothing yet, so it cannot fail here; the ping opens the first
  // connection under the caller's context.
  auto pool = db::Pool::Create(std::move(*cfg));
  if (auto st = pool->Ping(ctx); !st) {
    pool->Close();
    return Fail(OpenError("connect to database", ErrDatabaseConnectionFailed, st.error()));
  }
  return Store(std::move(pool));
}

void Store::Close() {
  if (pool_) pool_->Close();
}

Status Store::Ping(const Context& ctx) const {
  // Close leaves pool_ set, so this catches a Store that has no pool, not one whose pool was
  // closed.
  if (!pool_) return Fail(ErrPoolUnavailable);
  if (auto st = pool_->Ping(ctx); !st) return Fail(Error::Wrap("store: ping database", st.error()));
  return Ok();
}

Status Store::Critical(const Context& ctx, const TxFunc& fn) const {
  return transaction(ctx, "on", fn, {});
}

Status Store::Normal(const Context& ctx, const TxFunc& fn) const {
  return transaction(ctx, "local", fn, {});
}

Status Store::ReadOnly(const Context& ctx, const TxFunc& fn) const {
  return transaction(ctx, "", fn, {.read_only = true});
}

// An empty optional means no statement is needed, while an unknown value is an error. The SQL is
// picked from fixed literals, so the value is never spliced into it.
Result<std::optional<std::string_view>> synchronousCommitStatement(std::string_view value) {
  if (value.empty()) return std::optional<std::string_view>();
  if (value == "on") return std::optional<std::string_view>("SET LOCAL synchronous_commit = 'on'");
  if (value == "local") {
    return std::optional<std::string_view>("SET LOCAL synchronous_commit = 'local'");
  }
  return Fail(ErrUnsupportedSynchronousCommit);
}

void rollbackTransaction(const Context& ctx, db::Tx& tx) {
  // A failed commit may already have ended the transaction, which leaves nothing to roll back.
  if (tx.Done()) return;
  // The caller's context may be the very reason for the failure. Under a cancelled context the
  // roll-back could not run either.
  auto [rctx, stop] = WithTimeout(WithoutCancel(ctx), kRollbackTimeout);
  // A failed roll-back closes the connection, which ends the transaction just as surely.
  (void)tx.Rollback(rctx);
  stop();
}

Status Store::transaction(const Context& ctx, std::string_view synchronous_commit, const TxFunc& fn,
                          db::TxOptions options) const {
  // The callback, the durability value and the pool are checked before Begin, so a bad call takes
  // no connection.
  if (!fn) return Fail(ErrNilCallback);
  BRIMOTH_ASSIGN_OR_RETURN(auto durability, synchronousCommitStatement(synchronous_commit));
  if (!pool_) return Fail(Error::Wrap("store: begin transaction", ErrPoolUnavailable));
  // The durability is set in BEGIN's own round trip.
  auto tx = pool_->Begin(ctx, options, durability.value_or(std::string_view()));
  if (!tx) return Fail(Error::Wrap("store: begin transaction", tx.error()));
  if (auto st = fn(*tx); !st) {
    rollbackTransaction(ctx, *tx);
    return Fail(Error::Wrap("store: transaction callback", st.error()));
  }
  // An error here does not prove that nothing was written: if the connection drops during COMMIT,
  // the server may already have committed.
  if (auto st = tx->Commit(ctx); !st) {
    rollbackTransaction(ctx, *tx);
    return Fail(Error::Wrap("store: commit transaction", st.error()));
  }
  return Ok();
}

Status Store::Migrate(const Context& ctx) const {
  auto files = EmbeddedMigrations();
  if (files.empty()) {
    return Fail(Error::Wrap("store: locate embedded migrations",
                            Error::New("no embedded migration files")));
  }
  if (!pool_) return Fail(Error::Wrap("store: apply migrations", ErrPoolUnavailable));
  // 60 tries 5 seconds apart let a process wait about five minutes while another one migrates; the
  // release gets about one minute (30 × 2 seconds).
  db::LockOptions lock{.key = kMigrationLockId,
                       .try_interval = std::chrono::seconds(5),
                       .try_retries = 60,
                       .release_interval = std::chrono::seconds(2),
                       .release_retries = 30};
  if (lock.try_retries < 0 || lock.release_retries < 0) {
    return Fail(Error::Wrap("store: create migration locker", Error::New("bad retry count")));
  }
  auto parsed = db::ParseMigrations(files);
  if (!parsed) return Fail(Error::Wrap("store: create migration provider", parsed.error()));
  auto runner = db::Migrator::Create(pool_, std::move(*parsed), lock);
  if (!runner) return Fail(Error::Wrap("store: create migration provider", runner.error()));
  if (auto st = runner->Up(ctx); !st) {
    return Fail(Error::Wrap("store: apply migrations", st.error()));
  }
  return Ok();
}

}  // namespace brimoth::store
