/*
 * Checks migration parsing on in-memory files, then runs the migrator against a real database. The
 * parser tests need no server; the MigratorTest cases get a database from their fixture and build
 * a pool on it. They pass small embedded files through Make, call Up, and judge the outcome by the
 * recorded versions and the tables that exist. The lock tests depend on several connections
 * sharing kKey, since an advisory lock excludes only other sessions.
 */
#include "src/db/migrate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::db {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kKey = 991177;

// The files are given in reverse order to show the sorting, README.md is skipped for its suffix,
// and the empty down section of 0001 is accepted.
TEST(ParseMigrations, AcceptsWellFormedFilesInVersionOrder) {
  const EmbeddedFile files[] = {
      {"0002_b.sql", "-- migrate:up\nCREATE TABLE b ();\n-- migrate:down\nDROP TABLE b;\n"},
      {"0001_a.sql", "-- a comment\n\n-- migrate:up\nCREATE TABLE a ();\n-- migrate:down\n"},
      {"README.md", "not a migration"},
  };
  auto ms = ParseMigrations(files);
  ASSERT_THAT(ms, IsOk());
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].version, 1);
  EXPECT_EQ((*ms)[0].name, "0001_a");
  EXPECT_EQ((*ms)[0].up, "CREATE TABLE a ();\n");
  EXPECT_EQ((*ms)[1].down, "DROP TABLE b;\n");
}

TEST(ParseMigrations, RefusesMalformedFiles) {
  struct Case {
    const char* why;
    std::vector<EmbeddedFile> files;
  };
  // Each case breaks one rule. In "same version" the names differ but 0001 and 01 both parse to 1.
  const Case cases[] = {
      {"no markers", {{"0001_a.sql", "CREATE TABLE a ();"}}},
      {"no down", {{"0001_a.sql", "-- migrate:up\nSELECT 1;\n"}}},
      {"statement first", {{"0001_a.sql", "SELECT 1;\n-- migrate:up\n-- migrate:down\n"}}},
      {"down before up", {{"0001_a.sql", "-- migrate:down\n-- migrate:up\n"}}},
      {"no version", {{"init.sql", "-- migrate:up\n-- migrate:down\n"}}},
      {"same version",
       {{"0001_a.sql", "-- migrate:up\n-- migrate:down\n"},
        {"01_b.sql", "-- migrate:up\n-- migrate:down\n"}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseMigrations(c.files)) << c.why;
  }
}

class MigratorTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before url() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = ParseConfig(url());
    ASSERT_TRUE(cfg);
    pool_ = Pool::Create(*cfg);
  }
  Result<Migrator> Make(std::vector<EmbeddedFile> files, LockOptions lock = {.key = kKey}) {
    BRIMOTH_ASSIGN_OR_RETURN(auto ms, ParseMigrations(files));
    return Migrator::Create(pool_, std::move(ms), lock);
  }
  // Create refuses an empty list, so a placeholder migration is supplied; it is never run, because
  // only the version table is read.
  Result<std::vector<std::int64_t>> Applied() {
    BRIMOTH_ASSIGN_OR_RETURN(auto m, Make({{"1_x.sql", "-- migrate:up\n-- migrate:down\n"}}));
    return m.Applied(bg_);
  }
  bool TableExists(std::string_view name) {
    auto c = pool_->Acquire(bg_);
    bool exists = false;
    const Param args[] = {name};
    // The && keeps a failed Acquire from being dereferenced and turns it into a test failure.
    EXPECT_TRUE(c && c->QueryRow(bg_, "SELECT to_regclass($1) IS NOT NULL", args).Scan(exists));
    return exists;
  }
  Context bg_ = Context::Background();
  std::shared_ptr<Pool> pool_;
};

// The second file alters a table made by the first, so applying them out of order would fail. The
// first holds two statements, and a2 shows that the section ran to its end.
const EmbeddedFile kGood[] = {
    {"0001_a.sql",
     "-- migrate:up\nCREATE TABLE a (id int);\nCREATE TABLE a2 ();\n-- migrate:down\n"},
    {"0002_b.sql", "-- migrate:up\nALTER TABLE a ADD COLUMN b text;\n-- migrate:down\n"},
};

TEST_F(MigratorTest, AppliesMissingVersionsOnceAndInOrder) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Make({kGood[0], kGood[1]}));
  ASSERT_TRUE(m.Up(bg_));
  EXPECT_THAT(Applied(), IsOkAndHolds(std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(TableExists("a2"));
  ASSERT_TRUE(m.Up(bg_));  // nothing missing: nothing happens
  EXPECT_THAT(Applied(), IsOkAndHolds(std::vector<std::int64_t>{1, 2}));
  // Up's connection went back to the pool when its handle was destroyed.
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

// CREATE TABLE half succeeds before the ALTER fails, so its absence proves the rollback. Version 3
// is valid but must not run after the failure.
TEST_F(MigratorTest, AFailingMigrationIsRolledBackWholeAndEarlierOnesStay) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      auto m, Make({kGood[0],
                    {"0002_bad.sql",
                     "-- migrate:up\nCREATE TABLE half ();\nALTER TABLE nosuch ADD x int;\n"
                     "-- migrate:down\n"},
                    {"0003_c.sql", "-- migrate:up\nCREATE TABLE c ();\n-- migrate:down\n"}}));
  auto st = m.Up(bg_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("0002_bad"), std::string::npos);
  EXPECT_THAT(Applied(), IsOkAndHolds(std::vector<std::int64_t>{1}));
  EXPECT_FALSE(TableExists("half"));
  EXPECT_FALSE(TableExists("c"));
}

TEST_F(MigratorTest, LockHeldElsewhereMeansNothingIsApplied) {
  // Stays checked out for the whole test, so Up is given a different connection. The same session
  // could take the lock again, because advisory locks are re-entrant.
  auto holder = pool_->Acquire(bg_);
  ASSERT_TRUE(holder);
  const Param key[] = {kKey};
  ASSERT_TRUE(holder->Exec(bg_, "SELECT pg_advisory_lock($1)", key));
  // Two retries make three attempts, with about 20 ms of waiting in total.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      auto m, Make({kGood[0]}, {.key = kKey, .try_interval = 10ms, .try_retries = 2}));
  auto st = m.Up(bg_);
  ASSERT_THAT(st, ErrorIs(ErrLockNotAcquired));
  EXPECT_FALSE(TableExists("a"));
}

// Four runs compete for one lock. Each may retry 500 times at 20 ms, about 10 s, so that waiting
// for the others does not count as a failure.
TEST_F(MigratorTest, ConcurrentRunsApplyEachVersionOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      BRIMOTH_ASSERT_OK_AND_ASSIGN(
          auto m,
          Make({kGood[0], kGood[1]}, {.key = kKey, .try_interval = 20ms, .try_retries = 500}));
      if (!m.Up(bg_)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(Applied(), IsOkAndHolds(std::vector<std::int64_t>{1, 2}));
  // Every run let go of the lock.
  auto c = pool_->Acquire(bg_);
  ASSERT_TRUE(c);
  const Param key[] = {kKey};
  bool got = false;
  ASSERT_TRUE(c->QueryRow(bg_, "SELECT pg_try_advisory_lock($1)", key).Scan(got));
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace brimoth::db
