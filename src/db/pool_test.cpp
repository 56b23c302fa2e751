/*
 * Drives the pool against a live PostgreSQL server, with a scratch database per test, and against
 * a loopback socket that never answers. A test takes connections or transactions, brings their
 * sessions into some state and gives them back, then judges the pool by its counters and by the
 * backend pid, which tells one session from another. Where callers must queue, threads compete for
 * fewer connections than there are callers.
 */
#include "src/db/pool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::db {
namespace {

using namespace std::chrono_literals;

class PoolTest : public testing::DatabaseTest {
 protected:
  // With a health-check age of zero, a connection that has just come back is already old enough to
  // be checked by the next Acquire. Tests that need the check out of the way build their own
  // config.
  Result<std::shared_ptr<Pool>> NewPool(int max_conns) {
    BRIMOTH_ASSIGN_OR_RETURN(PoolConfig cfg, ParseConfig(url()));
    cfg.max_conns = max_conns;
    cfg.health_check_after_idle = std::chrono::nanoseconds(0);
    return Pool::Create(std::move(cfg));
  }
  static int Pid(Querier& q) {
    std::int32_t pid = 0;
    EXPECT_TRUE(q.QueryRow(Context::Background(), "SELECT pg_backend_pid()").Scan(pid));
    return pid;
  }
  Context bg_ = Context::Background();
};

TEST_F(PoolTest, HealthyIdleConnectionIsReused) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(2));
  int first = 0;
  {
    // Leaving this scope gives the connection back before the second Acquire. Held longer, it
    // would make that Acquire open another, as the pool allows two.
    auto c = pool->Acquire(bg_);
    ASSERT_THAT(c, IsOk());
    first = Pid(*c);
  }
  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  EXPECT_EQ(Pid(*c), first);
  EXPECT_EQ(pool->Stats().created, 1);
}

TEST_F(PoolTest, ConnectionsLeftInATransactionOrInterruptedAreClosed) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(2));
  {
    auto tx = pool->Begin(bg_);
    ASSERT_TRUE(tx);
  }  // dropped without commit or roll-back
  EXPECT_EQ(pool->Stats().total, 0);
  EXPECT_EQ(pool->Stats().closed, 1);

  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  int pid = Pid(*c);
  // 50 ms against a 30 s sleep: the deadline ends the call while the backend is still busy, so the
  // connection cannot serve anyone else.
  auto [ctx, stop] = WithTimeout(bg_, 50ms);
  auto r = c->Exec(ctx, "SELECT pg_sleep(30)");
  stop();
  ASSERT_THAT(r, ErrorIs(ErrDeadlineExceeded));
  EXPECT_FALSE((*c)->Healthy());
  c->Release();
  EXPECT_EQ(pool->Stats().total, 0);

  // The cancel request reaches the server: the sleeping backend goes away.
  auto admin = pool->Acquire(bg_);
  ASSERT_TRUE(admin);
  const Param args[] = {std::int32_t{pid}};
  for (;;) {
    std::int64_t n = 1;
    // The backend may stay active for a moment after the cancel, hence the polling, which has no
    // limit of its own. The pid filter keeps this query from counting itself, as its own text also
    // contains pg_sleep(30).
    ASSERT_TRUE(admin
                    ->QueryRow(bg_,
                               "SELECT count(*) FROM pg_stat_activity WHERE pid = $1"
                               " AND query LIKE '%pg_sleep(30)%' AND state = 'active'",
                               args)
                    .Scan(n));
    if (n == 0) break;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(PoolTest, ServerSideTerminationIsNoticedBeforeReuse) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(2));
  int victim = 0;
  {
    auto c = pool->Acquire(bg_);
    ASSERT_TRUE(c);
    victim = Pid(*c);
  }
  auto cfg = ParseConfig(url());
  ASSERT_TRUE(cfg);
  // A direct connection, because an Acquire here would hand out the idle victim itself and change
  // the counters checked below.
  auto admin = Conn::Connect(bg_, cfg->conn);
  ASSERT_TRUE(admin);
  const Param args[] = {std::int32_t{victim}};
  // The second argument makes the server wait up to 10000 ms for the backend to exit, so the next
  // Acquire does not race with its end.
  ASSERT_TRUE((*admin)->Exec(bg_, "SELECT pg_terminate_backend($1, 10000)", args));
  // The pooled connection now holds a dead session; the pool must notice before handing it
  // out, so the first statement on the next acquired connection works.
  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  std::int32_t pid = 0;
  auto st = c->QueryRow(bg_, "SELECT pg_backend_pid()").Scan(pid);
  ASSERT_THAT(st, IsOk());
  EXPECT_NE(pid, victim);
  EXPECT_EQ(pool->Stats().closed, 1);
}

// A restart or fail-over ends every pooled session at once; the next burst of transactions,
// within the age at which idle connections get checked, must not fail on the dead ones.
TEST_F(PoolTest, BeginOnASessionTheServerEndedRetriesOnAFreshConnection) {
  auto cfg = ParseConfig(url());
  ASSERT_TRUE(cfg);
  cfg->max_conns = 4;
  // An hour's age keeps the idle check from running on connections returned a moment ago, so the
  // dead sessions get as far as BEGIN.
  cfg->health_check_after_idle = std::chrono::hours(1);
  auto pool = Pool::Create(*cfg);
  std::vector<std::int32_t> victims;
  {
    // Holding all four at once forces four separate sessions; taken and returned in turn, one idle
    // connection could serve every round.
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pool->Acquire(bg_);
      ASSERT_THAT(c, IsOk());
      victims.push_back(Pid(*c));
      held.push_back(std::move(*c));
    }
  }
  auto admin = Conn::Connect(bg_, cfg->conn);
  ASSERT_TRUE(admin);
  for (std::int32_t victim : victims) {
    const Param args[] = {victim};
    ASSERT_TRUE((*admin)->Exec(bg_, "SELECT pg_terminate_backend($1, 10000)", args));
  }
  // The transactions stay open through the loop, so each Begin has to take another connection.
  // Committed at once, the first fresh one could serve the later rounds and leave dead sessions
  // untried.
  std::vector<Tx> txs;
  for (int i = 0; i < 4; ++i) {
    auto tx = pool->Begin(bg_, {.read_only = i % 2 == 0});
    ASSERT_THAT(tx, IsOk());
    EXPECT_EQ(std::count(victims.begin(), victims.end(), Pid(*tx)), 0);
    txs.push_back(std::move(*tx));
  }
  for (auto& tx : txs) EXPECT_TRUE(tx.Commit(bg_));
  EXPECT_EQ(pool->Stats().closed, 4);
  EXPECT_EQ(pool->Stats().total, 4);
}

// The store's transactions are written for READ COMMITTED, whatever the server's default.
TEST_F(PoolTest, TransactionsAreReadCommittedOnAStricterServer) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto cfg, ParseConfig(url()));
  auto admin = Conn::Connect(bg_, cfg.conn);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->Exec(bg_,
                             "DO $$BEGIN EXECUTE format('ALTER DATABASE %I SET "
                             "default_transaction_isolation = %L', current_database(), "
                             "'repeatable read'); END$$"));
  std::string stored;
  // Reads the setting back, so that the test cannot pass merely because the stricter default was
  // never stored.
  ASSERT_TRUE(Row((*admin)->Query(bg_,
                                  "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting "
                                  "WHERE setdatabase = (SELECT oid FROM pg_database WHERE "
                                  "datname = current_database())"))
                  .Scan(stored));
  EXPECT_EQ(stored, "default_transaction_isolation=repeatable read");

  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(2));
  for (bool read_only : {false, true}) {
    auto tx = pool->Begin(bg_, {.read_only = read_only});
    ASSERT_THAT(tx, IsOk());
    std::string level;
    ASSERT_TRUE(tx->QueryRow(bg_, "SHOW transaction_isolation").Scan(level));
    EXPECT_EQ(level, "read committed");
    EXPECT_TRUE(tx->Commit(bg_));
  }
}

TEST_F(PoolTest, ContentionLosesAndLeaksNothing) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(4));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto tx = pool->Begin(bg_, {.read_only = true});
        // Adds at most one failure per round: the chain stops at the first step that fails, and tx
        // is dereferenced only after Begin succeeded.
        if (!tx || !tx->Exec(bg_, "SELECT 1") || !tx->Commit(bg_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = pool->Stats();
  EXPECT_LE(s.created, 4);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.idle, s.total);
  // Each Begin counts as one acquisition, so 24 threads with 20 rounds give 480, however few
  // connections served them.
  EXPECT_EQ(s.acquired, 24 * 20);
}

TEST_F(PoolTest, WaitersEndWithTheirContextOrTheClose) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(1));
  auto held = pool->Acquire(bg_);
  ASSERT_TRUE(held);
  {
    auto [ctx, cancel] = WithCancel(bg_);
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto c = pool->Acquire(ctx);
    // Joined before the assertion, since a failing ASSERT returns at once and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_THAT(c, ErrorIs(ErrCanceled));
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    pool->Close();
  });
  auto c = pool->Acquire(bg_);
  closer.join();
  ASSERT_THAT(c, ErrorIs(ErrPoolClosed));
  // Close leaves a connection in use with its holder. It is closed here, on its return, which
  // brings the total to 0.
  held->Release();
  EXPECT_EQ(pool->Stats().total, 0);
  EXPECT_THAT(pool->Ping(bg_), ErrorIs(ErrPoolClosed));
}

// Waiters are served in arrival order, whether the holder gives back a healthy connection or
// one that is closed (its free place then goes to the first waiter); a waiter whose context
// ends leaves the queue without taking anyone's turn.
TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "closed connection" : "returned connection");
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(1));
    auto held = pool->Acquire(bg_);
    ASSERT_TRUE(held);
    std::mutex mu;
    std::vector<char> order;
    std::vector<std::thread> threads;
    auto [gone_ctx, cancel_gone] = WithCancel(bg_);
    Status gone_result = Ok();
    // Starting threads in order does not make them arrive in order, so the next one starts only
    // when the earlier ones are seen in the queue: after 'b' the loop waits for a count of 2.
    auto wait_for_waiters = [&](int n) {
      while (pool->Stats().waiting < n) std::this_thread::yield();
    };
    for (char name : {'a', 'b', 'c'}) {
      threads.emplace_back([&, name, ctx = name == 'b' ? gone_ctx : bg_] {
        auto c = pool->Acquire(ctx);
        if (!c) {
          gone_result = Fail(c.error());
          return;
        }
        std::lock_guard lock(mu);
        // Recorded while the connection is still held: `c` is declared before `lock` and so
        // destroyed after it, and the next waiter cannot be served, or add its name, before this
        // push.
        order.push_back(name);
      });
      wait_for_waiters(static_cast<int>(threads.size()));
    }
    // Once 'b' has left, the count falls from 3 to 2. The connection is released only then, so 'b'
    // cannot be offered it.
    cancel_gone();
    while (pool->Stats().waiting != 2) std::this_thread::yield();
    if (broken) (*held)->MarkBroken();
    held->Release();
    for (auto& th : threads) th.join();
    EXPECT_EQ(order, (std::vector<char>{'a', 'c'}));
    ASSERT_THAT(gone_result, ErrorIs(ErrCanceled));
    auto s = pool->Stats();
    EXPECT_EQ(s.in_use, 0);
    EXPECT_EQ(s.waiting, 0);
    EXPECT_EQ(s.total, 1);
    // A broken connection is replaced once, for 'a', and the replacement then serves 'c', which
    // makes 2 created; a healthy one serves both.
    EXPECT_EQ(s.created, broken ? 2 : 1);
  }
}

TEST_F(PoolTest, ServerErrorsCarrySqlStateAndConstraint) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(1));
  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec(bg_, "CREATE TABLE t (id text CONSTRAINT t_pk PRIMARY KEY)"));
  const Param args[] = {"x"};
  ASSERT_TRUE(c->Exec(bg_, "INSERT INTO t VALUES ($1)", args));
  auto r = c->Exec(bg_, "INSERT INTO t VALUES ($1)", args);
  ASSERT_FALSE(r);
  const auto* se = r.error().As<ServerError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->sqlstate, kUniqueViolation);
  EXPECT_EQ(se->constraint, "t_pk");
  EXPECT_EQ(se->table, "t");
  EXPECT_EQ(SqlState(r.error()), "23505");
  EXPECT_TRUE((*c)->Healthy());  // an ordinary error leaves the connection usable
  auto tag = c->Exec(bg_, "DELETE FROM t WHERE id = $1", args);
  ASSERT_TRUE(tag);
  // One row: no transaction was open, so the first INSERT was committed by itself, and the refused
  // one added nothing.
  EXPECT_EQ(tag->RowsAffected(), 1);
}

TEST_F(PoolTest, ServerNoticesStayOutOfStandardError) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(1));
  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  ::testing::internal::CaptureStderr();
  auto r = c->Exec(bg_, "CREATE TABLE IF NOT EXISTS n (); CREATE TABLE IF NOT EXISTS n ()");
  auto w = c->Exec(bg_, "ROLLBACK");  // a warning: no transaction in progress
  // Fetched before the assertions, because an ASSERT that returns early would leave standard error
  // captured.
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, IsOk());
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(printed, "");
}

TEST_F(PoolTest, ValuesAreNeverSpliced) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pool, NewPool(1));
  auto c = pool->Acquire(bg_);
  ASSERT_TRUE(c);
  // Pasted into the statement's text, this value would end a string literal and start a second
  // statement; sent as a parameter it must come back unchanged.
  const Param args[] = {"'); DROP TABLE x; --"};
  std::string echoed;
  ASSERT_TRUE(c->QueryRow(bg_, "SELECT $1::text", args).Scan(echoed));
  EXPECT_EQ(echoed, "'); DROP TABLE x; --");
  std::int32_t one = 0;
  EXPECT_THAT(c->QueryRow(bg_, "SELECT 1 WHERE false").Scan(one), ErrorIs(ErrNoRows));
}

// A server that accepts connections and never says a word.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back after bind. Clients can connect although accept is never called, because the kernel
  // completes the handshake for a listening socket.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(PoolDeadline, PingHonoursTheDeadlineWhenTheServerIsSilent) {
  SilentServer server;
  auto cfg = ParseConfig("postgresql://u@127.0.0.1:" + std::to_string(server.port()) +
                         "/db?sslmode=disable");
  ASSERT_TRUE(cfg);
  auto pool = Pool::Create(*cfg);
  auto [ctx, stop] = WithTimeout(Context::Background(), 100ms);
  auto st = pool->Ping(ctx);
  stop();
  ASSERT_THAT(st, ErrorIs(ErrDeadlineExceeded));
  // The place was counted as soon as the opening began, so a total of 0 shows that the failed
  // attempt gave it up.
  EXPECT_EQ(pool->Stats().total, 0);
}

}  // namespace
}  // namespace brimoth::db
