// A fixed-size connection pool. Each transaction holds one connection for its whole life. A
// connection goes back only when it is healthy and idle (no transaction open, nothing pending);
// after a cancelled statement, a failed roll-back or a broken socket it is closed, and the
// free place is given to the next waiter. Waiters are served strictly in arrival order: a
// returned connection, or a place freed by a closed one, is handed straight to the first of
// them and wakes only that one. No lock is held while a connection is opened, checked or
// closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/db/config.hpp"
#include "src/db/conn.hpp"

namespace brimoth::db {

class Pool;

// A connection taken from the pool; gives it back (or closes it) when destroyed.
class PooledConn final : public Querier {
 public:
  PooledConn() = default;
  // `reused`: the connection served earlier callers (it came from the idle list or was handed
  // over by one), so its session may have been ended by the server meanwhile.
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool reused = false);
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn() override;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Param> args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::span<const Param> args = {}) override;
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args = {}) override;

  Conn* get() const { return conn_.get(); }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now (or closes it when it is not healthy and idle).
  void Release();
  bool reused() const { return reused_; }

 private:
  friend class Pool;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool reused_ = false;
};

struct TxOptions {
  bool read_only = false;
};

// An open transaction on one pooled connection. It is used by one thread. Destroying it
// without Commit or Rollback closes the connection, so nothing of it survives.
class Tx final : public Querier {
 public:
  Tx() = default;
  explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx() override = default;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Param> args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::span<const Param> args = {}) override;
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args = {}) override;

  // Commits. A transaction that already failed, or a COMMIT the server answers with anything
  // but "COMMIT", is a failure: the former stays open for Rollback, the latter has ended.
  Status Commit(const Context& ctx);
  // Rolls back and gives the connection back; a failure closes the connection.
  Status Rollback(const Context& ctx);
  bool Done() const { return !conn_; }

 private:
  PooledConn conn_;
};

struct PoolStats {
  int total = 0;  // open connections, and connections being opened
  int idle = 0;
  int in_use = 0;
  int waiting = 0;
  std::int64_t acquired = 0;
  std::int64_t created = 0;
  std::int64_t closed = 0;
  int max_conns = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens no connection yet; the first Acquire does.
  static std::shared_ptr<Pool> Create(PoolConfig config);
  ~Pool();

  Result<PooledConn> Acquire(const Context& ctx) BRIMOTH_EXCLUDES(mu_);
  // `first`: statements without parameters run right after BEGIN and sent with it, in one round
  // trip (e.g. a SET LOCAL); their failure fails Begin.
  Result<Tx> Begin(const Context& ctx, TxOptions options = {}, std::string_view first = {})
      BRIMOTH_EXCLUDES(mu_);
  // One exchange with the server on a pooled connection.
  Status Ping(const Context& ctx) BRIMOTH_EXCLUDES(mu_);
  // Closes idle connections now and the others as they come back; wakes every waiter.
  void Close() BRIMOTH_EXCLUDES(mu_);
  bool Closed() const BRIMOTH_EXCLUDES(mu_);
  PoolStats Stats() const BRIMOTH_EXCLUDES(mu_);
  const PoolConfig& config() const { return config_; }

 private:
  friend class PooledConn;
  struct Waiter;
  struct IdleConn {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  explicit Pool(PoolConfig config) : config_(std::move(config)) {}
  void Release(std::unique_ptr<Conn> conn) BRIMOTH_EXCLUDES(mu_);
  void Discard(std::unique_ptr<Conn> conn) BRIMOTH_EXCLUDES(mu_);
  // Opens a connection on a place already counted in total_ and in_use_; gives the place up
  // (to the next waiter) when that fails.
  Result<PooledConn> Open(const Context& ctx) BRIMOTH_EXCLUDES(mu_);
  // Closes `dead` and opens a fresh connection on its place.
  Result<PooledConn> Reopen(const Context& ctx, PooledConn dead) BRIMOTH_EXCLUDES(mu_);
  // With mu_ held, when a place has become free: reserves it for the first waiter, if any, and
  // returns that waiter, to be woken once mu_ is released.
  std::shared_ptr<Waiter> GiveFreePlace() BRIMOTH_REQUIRES(mu_);
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const;

  PoolConfig config_;
  mutable Mutex mu_;
  bool closed_ BRIMOTH_GUARDED_BY(mu_) = false;
  int total_ BRIMOTH_GUARDED_BY(mu_) = 0;
  int in_use_ BRIMOTH_GUARDED_BY(mu_) = 0;
  std::atomic<std::int64_t> acquired_ = 0;
  std::int64_t created_ BRIMOTH_GUARDED_BY(mu_) = 0;
  std::int64_t closed_count_ BRIMOTH_GUARDED_BY(mu_) = 0;
  std::vector<IdleConn> idle_ BRIMOTH_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Waiter>> waiters_ BRIMOTH_GUARDED_BY(mu_);
};

}  // namespace brimoth::db
