// Proves the test harness itself: the server that scripts/test starts is reachable over raw
// libpq, and a scratch database is created and dropped again.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "src/base/testing/matchers.hpp"
#include "src/db/testing/testdb.hpp"

namespace {

using ::brimoth::IsOk;

// Talks to libpq directly rather than through the db classes, so a failure here points at the
// server or its URL.
TEST(Harness, ConnectsAndSelectsOne) {
  BRIMOTH_REQUIRE_TEST_SERVER(url);
  PGconn* conn = PQconnectdb(url.c_str());
  // PQconnectdb hands back a connection object even when connecting failed, so the status has to
  // be checked before the first query.
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 1");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_EQ(std::string(PQgetvalue(res, 0, 0)), "1");
  PQclear(res);
  PQfinish(conn);
}

TEST(Harness, ScratchDatabaseIsCreatedAndDropped) {
  BRIMOTH_REQUIRE_TEST_SERVER(url);
  std::string name;
  {
    // The inner scope ends the scratch database's lifetime, so that the code below can look for
    // what remains; its name is copied out first.
    auto db = brimoth::db::testing::ScratchDatabase::Create(url);
    ASSERT_THAT(db, IsOk());
    name = db->name();
    PGconn* conn = PQconnectdb(db->url().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_EQ(std::string(PQdb(conn)), name);
    // Closed before the scope ends, because PostgreSQL by default refuses to drop a database that
    // still has sessions.
    PQfinish(conn);
  }
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  const char* values[] = {name.c_str()};
  // count(*) yields one row even without a match, so a dropped database reads as the text "0".
  PGresult* res = PQexecParams(conn, "SELECT count(*) FROM pg_database WHERE datname = $1", 1,
                               nullptr, values, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK);
  EXPECT_EQ(std::string(PQgetvalue(res, 0, 0)), "0");
  PQclear(res);
  PQfinish(conn);
}

}  // namespace
