/*
 * Tests ParseConfig purely on text, without opening a connection. They cover both input forms, the
 * defaults, the merging of the caller's options with the pinned ones, and the refusal of bad input
 * without leaking the password.
 */
#include "src/db/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "src/base/testing/matchers.hpp"

namespace brimoth::db {
namespace {

// Allows lookup by keyword; if a keyword occurred twice, the later value would win.
std::map<std::string, std::string> AsMap(const ConnParams& p) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : p.values) m[k] = v;
  return m;
}

// The session settings every connection starts with, after the URL's own options.
constexpr const char* kPinned = "-c TimeZone=UTC -c default_transaction_isolation=read\\ committed";

TEST(ParseConfig, PoolParametersAreAppliedAndStrippedBeforeLibpq) {
  struct Case {
    std::string url;
    int max_conns;
    std::chrono::nanoseconds lifetime;
    std::string dbname;
  };
  const Case cases[] = {
      {"postgres://u:pw@db.example:5433/app?sslmode=disable&pool_max_conns=7", 7,
       std::chrono::hours(1), "app"},
      {"postgresql:///app?pool_max_conn_lifetime=1h30m&host=/tmp&pool_max_conns=2", 2,
       std::chrono::minutes(90), "app"},
      {"host=/tmp dbname='my app' pool_max_conns=3 pool_max_conn_idle_time=5m", 3,
       std::chrono::hours(1), "my app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = ParseConfig(c.url);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->max_conns, c.max_conns);
    EXPECT_EQ(cfg->max_conn_lifetime, c.lifetime);
    auto m = AsMap(cfg->conn);
    EXPECT_EQ(m["dbname"], c.dbname);
    // A pool key left among the values would reach libpq when connecting, so none may remain.
    for (const auto& [k, v] : m) EXPECT_FALSE(k.starts_with("pool_")) << k;
    // An exact match: with no options in the text, the pinned ones stand alone, without a leading
    // blank.
    EXPECT_EQ(m["options"], kPinned);
    EXPECT_EQ(m["client_encoding"], "UTF8");
  }
}

TEST(ParseConfig, DefaultsWithoutPoolParameters) {
  auto cfg = ParseConfig("postgresql:///postgres?host=/tmp");
  ASSERT_TRUE(cfg);
  // Only a lower bound can be checked, as the default grows with the CPU count of the machine
  // running the test.
  EXPECT_GE(cfg->max_conns, 4);
  EXPECT_EQ(cfg->max_conn_idle_time, std::chrono::minutes(30));
}

TEST(ParseConfig, OwnOptionsAreKeptAndTimeZoneWins) {
  // The escapes %20 and %3D show that the value is decoded exactly once on its way through libpq,
  // and the timeout of 1 must come out as 2 seconds.
  auto cfg = ParseConfig("postgresql:///x?options=-c%20search_path%3Dapp&connect_timeout=1");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(AsMap(cfg->conn)["options"], std::string("-c search_path=app ") + kPinned);
  EXPECT_EQ(cfg->conn.connect_timeout, std::chrono::seconds(2));
}

TEST(ParseConfig, InvalidTextsFailWithTheSentinelAndNoSecret) {
  // Each text stops at a different point: the empty check, the pool number, the pool key, the
  // duration unit, libpq's own keyword check, a key without "=", and an unclosed quote.
  const char* bad[] = {
      "",
      "postgres://u:hunter2@h/db?pool_max_conns=0",
      "postgres://u:hunter2@h/db?pool_max_conns=many",
      "postgres://u:hunter2@h/db?pool_unknown=1",
      "postgres://u:hunter2@h/db?pool_max_conn_lifetime=10parsecs",
      "postgres://u:hunter2@h/db?nosuchoption=1",
      "password=hunter2 host",
      "password='hunter2",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    auto cfg = ParseConfig(url);
    ASSERT_THAT(cfg, ErrorIs(ErrInvalidConfig));
    // The sentinel alone would not show a leak, so the message itself is searched for the
    // password.
    EXPECT_EQ(cfg.error().Message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace brimoth::db
