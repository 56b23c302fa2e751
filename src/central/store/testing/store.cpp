/*
 * Builds the migrated template database, clones it for each test and provides a way to stop an
 * insert at its commit. EnsureTemplate runs CreateTemplate at most once per process, while an
 * advisory lock on the server orders the processes among themselves. StoreTest::SetUp then clones
 * the template and opens store_ on the clone, which Sql and Count use. HeldCommit works on a store
 * that is already open: its trigger and its holder thread meet on one advisory lock key.
 */
#include "src/central/store/testing/store.hpp"

#include <chrono>
#include <mutex>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/store/migrations.hpp"
#include "src/db/config.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store::testing {
namespace {

// Serialises template creation across test processes on the maintenance database.
constexpr std::int64_t kTemplateLock = 0x62726d7470;

// Each path and each body ends in a NUL, so text moving from one to the other changes the digest.
// The name is 12 + 16 = 28 characters, or 30 with the "_b" of the build database, well within
// PostgreSQL's 63-byte limit.
std::string TemplateName() {
  std::string all;
  for (const auto& f : EmbeddedMigrations()) {
    all += f.path;
    all.push_back('\0');
    all += f.data;
    all.push_back('\0');
  }
  auto digest = crypto::Sha256(all);
  return "brimoth_tpl_" + enc::Hex(digest).substr(0, 16);
}

// The advisory lock belongs to the session, so one connection must carry the lock, the existence
// check and the build. A process that waited for the lock finds the finished template and returns
// at once.
Status CreateTemplate(const std::string& server_url, const std::string& name) {
  const Context bg = Context::Background();
  BRIMOTH_ASSIGN_OR_RETURN(db::PoolConfig cfg, db::ParseConfig(server_url));
  BRIMOTH_ASSIGN_OR_RETURN(auto conn, db::Conn::Connect(bg, cfg.conn));
  const db::Param lock[] = {kTemplateLock};
  BRIMOTH_RETURN_IF_ERROR(conn->Exec(bg, "SELECT pg_advisory_lock($1)", lock));
  // The steps sit in a lambda so that their early returns still pass through the unlock below.
  Status result = [&]() -> Status {
    const db::Param args[] = {name};
    BRIMOTH_ASSIGN_OR_RETURN(db::Rows rows,
                             conn->Query(bg, "SELECT 1 FROM pg_database WHERE datname = $1", args));
    if (rows.Count() > 0) return Ok();
    // Identifiers cannot be bound; these are names this harness made of [a-z0-9_] itself.
    std::string build = name + "_b";
    BRIMOTH_ASSIGN_OR_RETURN(std::string qbuild, db::testing::QuoteIdent(build));
    BRIMOTH_ASSIGN_OR_RETURN(std::string qname, db::testing::QuoteIdent(name));
    // A build database found here was left by an interrupted run, since the lock is held. FORCE
    // ends sessions still open on it, which would otherwise make the drop fail.
    BRIMOTH_RETURN_IF_ERROR(conn->Exec(bg, "DROP DATABASE IF EXISTS " + qbuild + " WITH (FORCE)"));
    BRIMOTH_RETURN_IF_ERROR(conn->Exec(bg, "CREATE DATABASE " + qbuild));
    BRIMOTH_ASSIGN_OR_RETURN(std::string build_url, db::testing::WithDatabase(server_url, build));
    {
      BRIMOTH_ASSIGN_OR_RETURN(Store s, Store::Open(bg, build_url));
      // The result is kept and checked only after Close, so a failed migration closes its sessions
      // too.
      Status migrated = s.Migrate(bg);
      s.Close();  // a template must have no sessions
      BRIMOTH_RETURN_IF_ERROR(migrated);
    }
    // Renamed only once complete, so a crash never leaves a half-built template behind.
    BRIMOTH_RETURN_IF_ERROR(conn->Exec(bg, "ALTER DATABASE " + qbuild + " RENAME TO " + qname));
    BRIMOTH_RETURN_IF_ERROR(conn->Exec(bg, "ALTER DATABASE " + qname + " WITH IS_TEMPLATE true"));
    return Ok();
  }();
  // Closing the session releases the lock as well, so a failed unlock changes nothing.
  (void)conn->Exec(bg, "SELECT pg_advisory_unlock($1)", lock);
  return result;
}

// Builds the template before the first test, so a failure shows up once for the whole program as
// well as in the tests that need it.
class TemplateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto url = db::testing::ServerUrl();
    if (!url) return;  // each test reports the missing server itself
    auto name = EnsureTemplate(*url);
    ASSERT_THAT(name, IsOk()) << "create template database";
  }
};

// Registration happens during static initialisation, before main runs the tests. GoogleTest owns
// the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TemplateEnvironment);

}  // namespace

// Success and failure are both remembered: after a failed build, later calls return the same error
// without trying again. Callers on other threads wait on the mutex until the first has finished.
Result<std::string> EnsureTemplate(const std::string& server_url) {
  static std::mutex mu;
  static std::optional<Result<std::string>> done;
  std::lock_guard lock(mu);
  if (!done) {
    std::string name = TemplateName();
    auto st = CreateTemplate(server_url, name);
    done = st ? Result<std::string>(name) : Result<std::string>(Fail(st.error()));
  }
  return *done;
}

void StoreTest::SetUp() {
  BRIMOTH_REQUIRE_TEST_SERVER(server);
  auto tpl = EnsureTemplate(server);
  ASSERT_THAT(tpl, IsOk());
  auto db = db::testing::ScratchDatabase::Create(server, *tpl);
  ASSERT_THAT(db, IsOk());
  db_.emplace(std::move(*db));
  auto s = Store::Open(bg_, db_->url());
  ASSERT_THAT(s, IsOk());
  store_ = std::move(*s);
}

// The store closes before its database goes away. GoogleTest also calls this after a fatal failure
// in SetUp, when db_ may still be empty.
void StoreTest::TearDown() {
  store_.Close();
  db_.reset();
}

void StoreTest::Sql(std::string_view sql, std::span<const db::Param> args) {
  auto st = store_.Normal(bg_, [&](db::Tx& tx) -> Status {
    auto r = tx.Exec(bg_, sql, args);
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_THAT(st, IsOk());
}

namespace {

// The trigger, the holder and the pg_locks query must agree on this key. pg_locks shows the low 32
// bits of a one-number key as objid, so a key this small can be compared directly.
constexpr std::string_view kHoldLock = "4242";

// A failed ASSERT leaves only this function; the caller goes on.
void ExecOrFail(const Store& store, const std::string& sql) {
  const Context bg = Context::Background();
  auto st = store.Critical(bg, [&](db::Tx& tx) -> Status {
    BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg, sql, {}));
    return Ok();
  });
  ASSERT_THAT(st, IsOk()) << sql;
}

}  // namespace

HeldCommit::HeldCommit(const Store& store, std::string table)
    : store_(store), table_(std::move(table)) {
  ExecOrFail(store_,
             "CREATE OR REPLACE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql "
             "AS $$ BEGIN PERFORM pg_advisory_xact_lock(" +
                 std::string(kHoldLock) + "); RETURN NULL; END $$");
  ExecOrFail(store_, "CREATE CONSTRAINT TRIGGER hold_commit AFTER INSERT ON " + table_ +
                         " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "
                         "hold_commit()");
  // The lock lasts as long as its transaction, so the callback keeps the transaction open by
  // blocking until the destructor sets release_.
  holder_ = std::thread([this] {
    const Context bg = Context::Background();
    auto st = store_.Critical(bg, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(
          tx.Exec(bg, "SELECT pg_advisory_xact_lock(" + std::string(kHoldLock) + ")", {}));
      held_.set_value();
      release_.get_future().wait();
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
  });
  // Without this wait, an insert could reach its commit before the lock is taken and pass straight
  // through.
  held_.get_future().wait();
}

// The holder must finish first: a held insert keeps a lock on the table that DROP TRIGGER would
// wait for.
HeldCommit::~HeldCommit() {
  release_.set_value();
  holder_.join();
  ExecOrFail(store_, "DROP TRIGGER hold_commit ON " + table_);
}

// NOT granted leaves out the holder, which has the lock. The loop has no time limit, so the insert
// must be running on another thread; a failed query ends it with 0.
std::int64_t HeldCommit::TerminateWaiting() {
  const Context bg = Context::Background();
  std::int64_t terminated = 0;
  while (terminated == 0) {
    auto st = store_.ReadOnly(bg, [&](db::Tx& tx) -> Status {
      return tx
          .QueryRow(bg,
                    "SELECT count(pg_terminate_backend(pid)) FROM pg_locks "
                    "WHERE locktype = 'advisory' AND objid = " +
                        std::string(kHoldLock) + " AND NOT granted",
                    {})
          .Scan(terminated);
    });
    EXPECT_THAT(st, IsOk());
    if (!st) return 0;
    if (terminated == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return terminated;
}

std::int64_t StoreTest::Count(std::string_view sql) {
  std::int64_t n = -1;
  auto st = store_.ReadOnly(bg_, [&](db::Tx& tx) { return tx.QueryRow(bg_, sql).Scan(n); });
  EXPECT_THAT(st, IsOk());
  return n;
}

}  // namespace brimoth::store::testing
