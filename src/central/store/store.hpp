// The one database handle of a process: a connection pool and the three transaction classes
// every repository operation runs in. Critical waits for the commit to be durable wherever the
// server is configured to wait (synchronous_commit on), Normal for the local flush only, and
// ReadOnly runs read-only. Each class call is exactly one transaction on its own connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/db/pool.hpp"
#include "src/db/types.hpp"
#include "src/trust/chain_cache.hpp"

namespace brimoth::store {

inline const Error ErrInvalidDatabaseConfig =
    Error::New("invalid database connection configuration");
inline const Error ErrDatabaseConnectionFailed = Error::New("database connection failed");
// A one-row statement found no row, or the row failed the statement's guard.
inline const Error ErrNotFound = Error::New("store: record not found");

inline const Error ErrPoolUnavailable =
    Error::New("store: database pool is closed or uninitialized");
inline const Error ErrNilCallback = Error::New("store: transaction callback is nil");
inline const Error ErrUnsupportedSynchronousCommit =
    Error::New("store: unsupported synchronous_commit value");

// A request approved before its expiry and not yet collected by its requester (a node's
// enrollment, a CLI sign-in's token) can still be collected this long after the expiry, and the
// clean-up keeps it as long: an approval made in the request's last moments reaches the one who
// asked.
inline constexpr std::chrono::minutes kCollectAfterExpiry{10};

// Whether a request stored with the expiry `expires_at` has expired at `now`, counting `after`
// past that expiry as still open: never for a null or +infinity expiry, always for -infinity.
inline bool Expired(const db::Timestamp& expires_at, Time now, Duration after = Duration::zero()) {
  return expires_at.valid && expires_at.infinity != db::Infinity::kPositive &&
         (expires_at.infinity == db::Infinity::kNegative || now > expires_at.time + after);
}

// The failure of Open. Its message names the operation and the classification only: the
// driver's own error is dropped, as it may quote the connection text.
struct databaseOpenError {
  static constexpr std::string_view kKind = "store.databaseOpenError";
  std::string operation;  // "parse database URL", "create database pool", "connect to database"
  Error classification;
  std::optional<Error> contextCause;  // ErrCanceled or ErrDeadlineExceeded

  std::string Message() const;
  std::vector<Error> Causes() const;
};

// The callback of a transaction class: it runs its statements on the transaction (a DBTX) and
// neither commits nor rolls back.
using TxFunc = std::function<Status(db::Tx&)>;

class Store {
 public:
  // A Store without a pool: Ping fails, Close does nothing.
  Store() = default;

  static Result<Store> Open(const Context& ctx, std::string_view url);

  // Closes the pool; no new transaction can begin afterwards.
  void Close();
  // One exchange with the server through the pool.
  Status Ping(const Context& ctx) const;

  Status Critical(const Context& ctx, const TxFunc& fn) const;
  Status Normal(const Context& ctx, const TxFunc& fn) const;
  Status ReadOnly(const Context& ctx, const TxFunc& fn) const;

  // Brings the schema up to the newest embedded migration.
  Status Migrate(const Context& ctx) const;

  const std::shared_ptr<db::Pool>& pool() const { return pool_; }

  // The replayed trust chains of this store, shared by every copy of it: the appends keep
  // them at the stored head, and every reader of a chain may use them (ChainCache::StateAt).
  trust::ChainCache& Chains() const { return *chains_; }
  const std::shared_ptr<trust::ChainCache>& SharedChains() const { return chains_; }
  // The same store with a cache of its own, bounded to `max_bytes` (0 keeps nothing): a server
  // process of its own, as far as the kept chains go. Its replays check signatures on
  // `replay_pool`, by default the pool of this store's cache (none: on the caller's thread).
  Store WithChainCache(std::size_t max_bytes,
                       std::shared_ptr<TaskPool> replay_pool = nullptr) const {
    Store copy = *this;
    copy.chains_ = std::make_shared<trust::ChainCache>(
        max_bytes, replay_pool ? std::move(replay_pool) : chains_->SharedReplayPool());
    return copy;
  }

 private:
  explicit Store(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Status transaction(const Context& ctx, std::string_view synchronous_commit, const TxFunc& fn,
                     db::TxOptions options) const;

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<trust::ChainCache> chains_ = std::make_shared<trust::ChainCache>();
};

// "SET LOCAL synchronous_commit = ..." for "on" and "local", nothing for "".
Result<std::optional<std::string_view>> synchronousCommitStatement(std::string_view value);

// The roll-back of a transaction that did not commit: under a context that keeps the caller's
// values but not its cancellation or deadline, limited to 5 seconds of its own.
void rollbackTransaction(const Context& ctx, db::Tx& tx);

}  // namespace brimoth::store
