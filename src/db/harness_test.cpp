// Proves the test harness: the PostgreSQL server that scripts/test starts is reachable.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Harness, ConnectsAndSelectsOne) {
  const char* url = std::getenv("BRIMOTH_TEST_DATABASE_URL");
  if (url == nullptr) {
    if (std::getenv("CI") != nullptr) FAIL() << "BRIMOTH_TEST_DATABASE_URL is not set";
    GTEST_SKIP() << "BRIMOTH_TEST_DATABASE_URL is not set";
  }
  PGconn* conn = PQconnectdb(url);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 1");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_EQ(std::string(PQgetvalue(res, 0, 0)), "1");
  PQclear(res);
  PQfinish(conn);
}

}  // namespace
