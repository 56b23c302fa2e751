#include "src/central/store/store.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

const Error kCallbackFailed = Error::New("repo: something went wrong");

// A loopback port with nothing listening, or a listener that never answers.
struct LoopbackPort {
  explicit LoopbackPort(bool listen_silently) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen_silently) {
      listen(fd, 16);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
  std::string Url() const {
    return "postgresql://u:topsecret@127.0.0.1:" + std::to_string(port) + "/db?sslmode=disable";
  }
  int fd;
  int port;
};

// Store::Open failed in `operation`, its message naming the operation and the classification
// `cls` alone. A matcher, so that a regressed Open that succeeds fails the check and reads no
// error of a success.
MATCHER_P2(IsOpenError, operation, cls, "is an open error in \"" + std::string(operation) + "\"") {
  if (arg.has_value()) {
    *result_listener << "is OK";
    return false;
  }
  *result_listener << "error \"" << arg.error().Message() << "\"";
  const auto* rec = arg.error().template As<databaseOpenError>();
  if (rec == nullptr) {
    *result_listener << " without an open record";
    return false;
  }
  if (rec->operation != operation) {
    *result_listener << " in operation \"" << rec->operation << "\"";
    return false;
  }
  const Error& want = cls;
  return arg.error().Message() == "store: " + std::string(operation) + ": " + want.Message() &&
         arg.error().Is(want);
}

TEST(StoreOpen, FailuresNameOperationAndClassificationOnly) {
  EXPECT_THAT(Store::Open(Context::Background(), ""),
              IsOpenError("parse database URL", ErrInvalidDatabaseConfig));
  EXPECT_THAT(Store::Open(Context::Background(), "postgres://h/db?pool_max_conns=-1"),
              IsOpenError("parse database URL", ErrInvalidDatabaseConfig));

  LoopbackPort closed(false);
  auto r = Store::Open(Context::Background(), closed.Url());
  ASSERT_THAT(r, IsOpenError("connect to database", ErrDatabaseConnectionFailed));
  EXPECT_EQ(r.error().Causes().size(), 1u);  // the driver's error is dropped
  EXPECT_THAT(r, ::testing::Not(ErrorIs(ErrCanceled)));
}

TEST(StoreOpen, ContextEndingDuringOpenIsReachableBesideTheClassification) {
  LoopbackPort silent(true);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = Store::Open(ctx, silent.Url());
    ASSERT_THAT(r, IsOpenError("connect to database", ErrDatabaseConnectionFailed));
    EXPECT_THAT(r, ErrorIs(ErrCanceled));
  }
  {
    auto [ctx, stop] = WithTimeout(Context::Background(), 100ms);
    auto r = Store::Open(ctx, silent.Url());
    stop();
    ASSERT_THAT(r, IsOpenError("connect to database", ErrDatabaseConnectionFailed));
    EXPECT_THAT(r, ErrorIs(ErrDeadlineExceeded));
    EXPECT_THAT(r, ::testing::Not(ErrorIs(ErrCanceled)));
  }
}

TEST(StoreHandle, MissingPoolAndMissingCallback) {
  Store none;
  none.Close();  // nothing to do
  auto ping = none.Ping(Context::Background());
  ASSERT_THAT(ping, ErrorMessage("store: database pool is closed or uninitialized"));
  auto st = none.Normal(Context::Background(), nullptr);
  ASSERT_THAT(st, ErrorMessage("store: transaction callback is nil"));
}

TEST(StoreHandle, SynchronousCommitStatements) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto unset, synchronousCommitStatement(""));
  EXPECT_EQ(unset, std::nullopt);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto on, synchronousCommitStatement("on"));
  EXPECT_EQ(on, "SET LOCAL synchronous_commit = 'on'");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto local, synchronousCommitStatement("local"));
  EXPECT_EQ(local, "SET LOCAL synchronous_commit = 'local'");
  auto bad = synchronousCommitStatement("remote_apply");
  ASSERT_THAT(bad, ErrorMessage("store: unsupported synchronous_commit value"));
}

class StoreTxTest : public StoreTest {
 protected:
  std::int64_t Outbox() {
    std::int64_t n = -1;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) {
      return tx.QueryRow(bg_, "SELECT count(*) FROM mail_outbox").Scan(n);
    });
    EXPECT_THAT(st, IsOk());
    return n;
  }
  static Status Insert(const Context& ctx, db::Tx& tx, std::string_view id) {
    const db::Param args[] = {id};
    auto r = tx.Exec(ctx,
                     "INSERT INTO mail_outbox (id, to_email, template, locale, params)"
                     " VALUES ($1, 'a@example.com', 't', 'en', '{}')",
                     args);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

TEST_F(StoreTxTest, ClassesSetDurabilityAndAccessModeForOneTransactionOnly) {
  struct Case {
    const char* name;
    Status (Store::*run)(const Context&, const TxFunc&) const;
    const char* sync;
    const char* read_only;
  };
  const Case cases[] = {
      {"Critical", &Store::Critical, "on", "off"},
      {"Normal", &Store::Normal, "local", "off"},
      {"ReadOnly", &Store::ReadOnly, "on", "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sync, ro;
    auto st = (store().*c.run)(bg_, [&](db::Tx& tx) {
      return tx
          .QueryRow(bg_,
                    "SELECT current_setting('synchronous_commit'),"
                    " current_setting('transaction_read_only')")
          .Scan(sync, ro);
    });
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(sync, c.sync);  // ReadOnly sees the server default, so Normal's did not linger
    EXPECT_EQ(ro, c.read_only);
  }
}

TEST_F(StoreTxTest, CallbackErrorRollsBackAndStaysReachable) {
  auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
    BRIMOTH_RETURN_IF_ERROR(Insert(bg_, tx, "m_1"));
    return Fail(kCallbackFailed);
  });
  ASSERT_THAT(st, ErrorMessage("store: transaction callback: repo: something went wrong"));
  EXPECT_THAT(st, ErrorIs(kCallbackFailed));
  EXPECT_EQ(Outbox(), 0);

  st = store().ReadOnly(bg_, [&](db::Tx& tx) {
    std::string id;
    return tx.QueryRow(bg_, "SELECT id FROM mail_outbox").Scan(id);
  });
  ASSERT_THAT(st, ErrorIs(db::ErrNoRows));
}

TEST_F(StoreTxTest, WriteInReadOnlyIsRefusedAsCallbackError) {
  auto st = store().ReadOnly(bg_, [&](db::Tx& tx) { return Insert(bg_, tx, "m_1"); });
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("store: transaction callback: ")));
  EXPECT_EQ(db::SqlState(st.error()), "25006");
  EXPECT_EQ(Outbox(), 0);
}

TEST_F(StoreTxTest, SwallowedStatementErrorFailsTheCommit) {
  auto st = store().Critical(bg_, [&](db::Tx& tx) {
    EXPECT_TRUE(Insert(bg_, tx, "m_1"));
    EXPECT_FALSE(Insert(bg_, tx, "m_1"));  // duplicate; the callback ignores it
    return Ok();
  });
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("store: commit transaction: ")));
  EXPECT_THAT(st, ErrorIs(db::ErrTxAborted));
  EXPECT_EQ(Outbox(), 0);
  EXPECT_EQ(store().pool()->Stats().in_use, 0);
}

TEST_F(StoreTxTest, CancelledRequestStillRollsBackAndLeaksNoConnection) {
  auto [ctx, cancel] = WithCancel(bg_);
  auto st = store().Normal(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_RETURN_IF_ERROR(Insert(ctx, tx, "m_1"));
    cancel();
    return Insert(ctx, tx, "m_2");
  });
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
  EXPECT_EQ(Outbox(), 0);
  auto stats = store().pool()->Stats();
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(stats.idle, stats.total);

  // Cancelled in the middle of a statement: the connection is closed, nothing is written.
  auto [ctx2, cancel2] = WithCancel(bg_);
  std::thread canceller([&cancel2] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  st = store().Normal(ctx2, [&](db::Tx& tx) -> Status {
    BRIMOTH_RETURN_IF_ERROR(Insert(ctx2, tx, "m_3"));
    auto r = tx.Exec(ctx2, "SELECT pg_sleep(30)");
    if (!r) return Fail(r.error());
    return Ok();
  });
  canceller.join();
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
  EXPECT_EQ(Outbox(), 0);
  EXPECT_EQ(store().pool()->Stats().in_use, 0);
}

TEST_F(StoreTxTest, ContextEndingBeforeTheCommitRollsBackOnAKeptConnection) {
  auto [ctx, cancel] = WithCancel(bg_);
  auto st = store().Normal(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_RETURN_IF_ERROR(Insert(ctx, tx, "m_1"));
    cancel();
    return Ok();
  });
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("store: commit transaction: ")));
  EXPECT_THAT(st, ErrorIs(ErrCanceled));
  EXPECT_EQ(Outbox(), 0);
  EXPECT_EQ(store().pool()->Stats().closed, 0);  // the roll-back ran and the connection is kept
}

TEST_F(StoreTxTest, CommittedWritesAreVisibleAndCloseEndsEverything) {
  ASSERT_TRUE(store().Critical(bg_, [&](db::Tx& tx) { return Insert(bg_, tx, "m_1"); }));
  ASSERT_TRUE(store().Normal(bg_, [&](db::Tx& tx) { return Insert(bg_, tx, "m_2"); }));
  EXPECT_EQ(Outbox(), 2);
  ASSERT_TRUE(store().Ping(bg_));

  store().Close();
  auto ping = store().Ping(bg_);
  ASSERT_THAT(ping, ErrorMessage(::testing::StartsWith("store: ping database: ")));
  EXPECT_THAT(ping, ErrorIs(db::ErrPoolClosed));
  auto st = store().ReadOnly(bg_, [](db::Tx&) { return Ok(); });
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("store: begin transaction: ")));
  EXPECT_THAT(st, ErrorIs(db::ErrPoolClosed));
}

// After a drain that gave up, handlers may still be inside transactions when the process
// closes the pool: those finish on the connection they hold, callers waiting for one fail
// cleanly, and nothing is freed under either.
TEST_F(StoreTxTest, CloseWhileTransactionsRunLetsThemFinishOrFailCleanly) {
  const int holders = store().pool()->config().max_conns;
  std::latch inside(holders);
  std::promise<void> closed;
  std::shared_future<void> after_close = closed.get_future().share();
  std::vector<Status> held(holders), queued(4);
  std::vector<std::thread> threads;
  {
    // A copy, as every repository holds: it must stay usable after the fixture's is closed.
    Store copy = store();
    for (int i = 0; i < holders; ++i) {
      threads.emplace_back([&, copy, i] {
        held[i] = copy.Critical(bg_, [&](db::Tx& tx) -> Status {
          inside.count_down();
          after_close.wait();
          return Insert(bg_, tx, "m_" + std::to_string(i));
        });
      });
    }
    inside.wait();
    // These wait for a connection that never comes back to the pool.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, copy, i] {
        queued[i] = copy.Normal(bg_, [&](db::Tx& tx) { return Insert(bg_, tx, "q"); });
      });
    }
  }
  while (store().pool()->Stats().waiting < 4) std::this_thread::yield();
  store().Close();
  closed.set_value();
  for (auto& t : threads) t.join();
  for (const Status& st : held) EXPECT_THAT(st, IsOk());
  for (const Status& st : queued) {
    ASSERT_THAT(st, ErrorIs(db::ErrPoolClosed));
  }
  const auto stats = store().pool()->Stats();
  EXPECT_EQ(stats.total, 0);  // every connection closed as it came back
  EXPECT_EQ(stats.in_use, 0);
  store().Close();  // twice is harmless
  auto direct = store::Store::Open(bg_, url());
  ASSERT_TRUE(direct);
  std::int64_t n = -1;
  ASSERT_TRUE(direct->ReadOnly(bg_, [&](db::Tx& tx) {
    return tx.QueryRow(bg_, "SELECT count(*) FROM mail_outbox").Scan(n);
  }));
  EXPECT_EQ(n, holders);
  direct->Close();
}

}  // namespace
}  // namespace brimoth::store
