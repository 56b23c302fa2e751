#include "src/db/pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brimoth::db {

namespace {

// A one-time wake-up whose waiter sleeps at once. A semaphore's acquire first spins on
// sched_yield, and with many more callers than connections every waiter did so: a large
// share of a busy server's CPU went to yielding.
class Wakeup {
 public:
  void Signal() {
    MutexLock lock(mu_);
    signaled_ = true;
    cv_.NotifyOne();
  }
  void Wait() {
    MutexLock lock(mu_);
    while (!signaled_) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool signaled_ BRIMOTH_GUARDED_BY(mu_) = false;
};

}  // namespace

// One thread waiting in Acquire. Whoever takes it out of the queue (under mu_) fills in
// exactly one outcome and then wakes it, once, after releasing mu_; the waiter reads the
// outcome without the lock, the wake-up ordering those writes before its reads.
// Written under the pool's mu_ while queued, read by its owner only after `woken`, which orders
// those writes before the reads; so its fields need no lock of their own.
struct Pool::Waiter {
  Wakeup woken;
  std::unique_ptr<Conn> conn;  // a returned connection, handed over by Release
  bool place = false;          // a free place, reserved for it: it opens a connection
  bool canceled = false;       // its context ended first
  bool closed = false;         // the pool was closed
};

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool reused)
    : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    reused_ = other.reused_;
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Result<CommandTag> PooledConn::Exec(const Context& ctx, std::string_view sql,
                                    std::span<const Param> args) {
  if (!conn_) return Fail(ErrConnBroken);
  return conn_->Exec(ctx, sql, args);
}

Result<Rows> PooledConn::Query(const Context& ctx, std::string_view sql,
                               std::span<const Param> args) {
  if (!conn_) return Fail(ErrConnBroken);
  return conn_->Query(ctx, sql, args);
}

Row PooledConn::QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  return Row(Query(ctx, sql, args));
}

Result<CommandTag> Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  if (!conn_) return Fail(ErrTxClosed);
  return conn_->Exec(ctx, sql, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  if (!conn_) return Fail(ErrTxClosed);
  return conn_->Query(ctx, sql, args);
}

Row Tx::QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  return Row(Query(ctx, sql, args));
}

Status Tx::Commit(const Context& ctx) {
  if (!conn_) return Fail(ErrTxClosed);
  if (!conn_->Healthy()) return Fail(ErrConnBroken);
  // COMMIT in a failed transaction answers "ROLLBACK" without an error; refusing it here
  // keeps a failure from being reported as success.
  if (!conn_->InTransaction()) return Fail(ErrTxAborted);
  auto res = conn_->RunSimple(ctx, "COMMIT");
  if (!res) {
    // Not sent (the context had already ended): the transaction is still open for Rollback.
    if (conn_->Healthy() && conn_->InTransaction()) return Fail(res.error());
    conn_.Release();
    return Fail(res.error());
  }
  std::string tag = *res ? PQcmdStatus(res->get()) : "";
  conn_.Release();
  if (tag != "COMMIT") return Fail(ErrCommitRollback);
  return Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (!conn_) return Fail(ErrTxClosed);
  if (!conn_->Healthy()) {
    conn_.Release();
    return Fail(ErrConnBroken);
  }
  auto res = conn_->RunSimple(ctx, "ROLLBACK");
  if (!res) conn_->MarkBroken();
  conn_.Release();
  if (!res) return Fail(res.error());
  return Ok();
}

std::shared_ptr<Pool> Pool::Create(PoolConfig config) {
  return std::shared_ptr<Pool>(new Pool(std::move(config)));
}

Pool::~Pool() { Close(); }

bool Pool::Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  return now - c.created() >= config_.max_conn_lifetime;
}

std::shared_ptr<Pool::Waiter> Pool::GiveFreePlace() {
  if (waiters_.empty() || closed_) return nullptr;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  ++total_;
  ++in_use_;
  w->place = true;
  return w;
}

Result<PooledConn> Pool::Open(const Context& ctx) {
  auto conn = Conn::Connect(ctx, config_.conn);
  std::shared_ptr<Waiter> next;
  {
    MutexLock lock(mu_);
    if (conn) {
      ++created_;
    } else {
      --total_;
      --in_use_;
      next = GiveFreePlace();
    }
  }
  if (next) next->woken.Signal();
  if (!conn) return Fail(conn.error());
  ++acquired_;
  return PooledConn(shared_from_this(), std::move(*conn));
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  std::unique_ptr<Conn> candidate;
  std::chrono::steady_clock::time_point idle_since;
  bool create = false;
  std::shared_ptr<Waiter> waiter;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrPoolClosed);
    if (auto st = ctx.Err(); !st) return Fail(Error::Wrap("db: acquire connection", st.error()));
    if (!idle_.empty()) {
      // The most recently used connection first: it is the one most likely still warm.
      candidate = std::move(idle_.back().conn);
      idle_since = idle_.back().since;
      idle_.pop_back();
      ++in_use_;
    } else if (total_ < config_.max_conns) {
      ++total_;
      ++in_use_;
      create = true;
    } else {
      waiter = std::make_shared<Waiter>();
      waiters_.push_back(waiter);
    }
  }

  if (candidate) {
    auto now = std::chrono::steady_clock::now();
    // A connection used moments ago is taken as it is; one that sat idle for a while is
    // first asked whether the server ended its session meanwhile.
    bool check = now - idle_since >= config_.health_check_after_idle;
    if (Expired(*candidate, now) || now - idle_since >= config_.max_conn_idle_time ||
        (check && !candidate->CheckAlive())) {
      // Its place stays this caller's: a fresh connection replaces it, so nobody who came
      // later overtakes a caller that was already served.
      {
        MutexLock lock(mu_);
        ++closed_count_;
      }
      candidate.reset();
      return Open(ctx);
    }
    ++acquired_;
    return PooledConn(shared_from_this(), std::move(candidate), true);
  }
  if (create) return Open(ctx);

  {
    std::weak_ptr<Pool> weak = weak_from_this();
    auto reg = ctx.OnDone([weak, waiter] {
      auto pool = weak.lock();
      if (!pool) return;
      {
        MutexLock lock(pool->mu_);
        // Already served (or the pool closed): the outcome stands and it is woken anyway.
        auto it = std::find(pool->waiters_.begin(), pool->waiters_.end(), waiter);
        if (it == pool->waiters_.end()) return;
        pool->waiters_.erase(it);
        waiter->canceled = true;
      }
      waiter->woken.Signal();
    });
    waiter->woken.Wait();
  }
  if (waiter->conn) {
    ++acquired_;
    return PooledConn(shared_from_this(), std::move(waiter->conn), true);
  }
  if (waiter->place) return Open(ctx);  // a context that ended meanwhile fails it at once
  if (waiter->closed) return Fail(ErrPoolClosed);
  auto st = ctx.Err();
  return Fail(Error::Wrap("db: acquire connection", st ? ErrCanceled : st.error()));
}

void Pool::Discard(std::unique_ptr<Conn> conn) {
  std::shared_ptr<Waiter> next;
  {
    MutexLock lock(mu_);
    --total_;
    --in_use_;
    ++closed_count_;
    next = GiveFreePlace();
  }
  if (next) next->woken.Signal();
  conn.reset();
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  auto now = std::chrono::steady_clock::now();
  bool keep = conn->Healthy() && conn->Idle() && !Expired(*conn, now);
  std::shared_ptr<Waiter> next;
  {
    MutexLock lock(mu_);
    if (keep && !closed_) {
      if (waiters_.empty()) {
        --in_use_;
        idle_.push_back({std::move(conn), now});
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->conn = std::move(conn);
    }
  }
  if (next) {
    next->woken.Signal();  // after unlocking, so that the waiter never blocks on mu_
    return;
  }
  Discard(std::move(conn));
}

Result<PooledConn> Pool::Reopen(const Context& ctx, PooledConn dead) {
  std::unique_ptr<Conn> conn = std::move(dead.conn_);
  dead.pool_.reset();
  {
    MutexLock lock(mu_);
    ++closed_count_;
  }
  conn.reset();
  return Open(ctx);
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options, std::string_view first) {
  // What the transaction starts with goes in the same message as BEGIN: one round trip.
  std::string sql = options.read_only ? "BEGIN READ ONLY" : "BEGIN";
  if (!first.empty()) sql.append("; ").append(first);
  BRIMOTH_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  auto res = conn->RunSimple(ctx, sql);
  if (!res && conn.reused() && !conn->Healthy() && ctx.Err()) {
    // The server ended this idle session (a restart, a fail-over, an idle timeout) and the
    // BEGIN found the connection gone, so nothing ran: once more on a fresh connection, in
    // this caller's place. Idle connections older than the health-check age were asked
    // before being handed out; this catches the younger ones.
    BRIMOTH_ASSIGN_OR_RETURN(conn, Reopen(ctx, std::move(conn)));
    res = conn->RunSimple(ctx, sql);
  }
  if (!res) return Fail(res.error());
  return Tx(std::move(conn));
}

Status Pool::Ping(const Context& ctx) {
  BRIMOTH_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  auto res = conn->RunSimple(ctx, "-- ping");
  if (!res) return Fail(res.error());
  return Ok();
}

void Pool::Close() {
  std::vector<IdleConn> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    closed_count_ += static_cast<std::int64_t>(idle.size());
    waiters.swap(waiters_);
    for (auto& w : waiters) w->closed = true;
  }
  for (auto& w : waiters) w->woken.Signal();
  idle.clear();
}

bool Pool::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  MutexLock lock(mu_);
  PoolStats s;
  s.total = total_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = in_use_;
  s.waiting = static_cast<int>(waiters_.size());
  s.acquired = acquired_.load();
  s.created = created_;
  s.closed = closed_count_;
  s.max_conns = config_.max_conns;
  return s;
}

}  // namespace brimoth::db
