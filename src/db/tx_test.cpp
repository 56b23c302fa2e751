/*
 * Checks how a transaction ends: commit after an error, commit refused by the server, and
 * read-only use. The pool has a single connection, so each transaction must give it back before
 * the next Begin or Count() can go on.
 */
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/db/pool.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::db {
namespace {

class TxTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or failure in the base SetUp returns only from that function; going on would read the
    // URL of a database that does not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = ParseConfig(url());
    ASSERT_TRUE(cfg);
    cfg->max_conns = 1;
    pool_ = Pool::Create(*cfg);
    auto c = pool_->Acquire(bg_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec(bg_, "CREATE TABLE t (v int4 PRIMARY KEY)"));
  }
  std::int64_t Count() {
    auto c = pool_->Acquire(bg_);
    std::int64_t n = -1;
    EXPECT_TRUE(c && c->QueryRow(bg_, "SELECT count(*) FROM t").Scan(n));
    return n;
  }
  Context bg_ = Context::Background();
  std::shared_ptr<Pool> pool_;
};

TEST_F(TxTest, CommitInAnAbortedTransactionIsAFailureNotASuccess) {
  auto tx = pool_->Begin(bg_);
  ASSERT_TRUE(tx);
  const Param one[] = {std::int32_t{1}};
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t VALUES ($1)", one));
  // The duplicate key aborts the whole transaction, so the first row is lost too and Count() gives
  // 0.
  EXPECT_FALSE(tx->Exec(bg_, "INSERT INTO t VALUES ($1)", one));  // error swallowed by caller
  auto st = tx->Commit(bg_);
  ASSERT_THAT(st, ErrorIs(ErrTxAborted));
  EXPECT_TRUE(tx->Rollback(bg_));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(pool_->Stats().closed, 0);  // a clean roll-back keeps the connection
}

TEST_F(TxTest, CommitEndedByTheServerAsRollbackIsAFailure) {
  auto tx = pool_->Begin(bg_);
  ASSERT_TRUE(tx);
  // The server rolls back at COMMIT when a deferred check fails there.
  ASSERT_TRUE(tx->Exec(bg_, "CREATE TABLE d (v int4 UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  // Both equal rows are accepted here, as the deferred check runs only at COMMIT.
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO d VALUES (1)"));
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO d VALUES (1)"));
  auto st = tx->Commit(bg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(SqlState(st.error()), kUniqueViolation);
  EXPECT_TRUE(tx->Done());
}

TEST_F(TxTest, ReadOnlyRefusesWritesAndCommitsReads) {
  auto tx = pool_->Begin(bg_, {.read_only = true});
  ASSERT_TRUE(tx);
  auto w = tx->Exec(bg_, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w);
  EXPECT_EQ(SqlState(w.error()), "25006");
  EXPECT_TRUE(tx->Rollback(bg_));

  // The roll-back above has to come first: Begin runs before the assignment replaces the old
  // transaction, and would wait for the connection it held.
  tx = pool_->Begin(bg_, {.read_only = true});
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg_, "SELECT 1"));
  EXPECT_TRUE(tx->Commit(bg_));
  EXPECT_THAT(tx->Exec(bg_, "SELECT 1"), ErrorIs(ErrTxClosed));
}

}  // namespace
}  // namespace brimoth::db
