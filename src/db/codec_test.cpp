// Every column type the system stores, written as bound parameters and read back in binary,
// with the session's DateStyle, TimeZone and bytea_output set to unusual values on purpose.
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/db/config.hpp"
#include "src/db/pool.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::db {
namespace {

// Gives each test its own connection, so the session settings one test changes cannot reach
// another.
class CodecTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so this one has
    // to check before it uses url().
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = ParseConfig(url());
    ASSERT_TRUE(cfg);
    auto conn = Conn::Connect(ctx_, cfg->conn);
    ASSERT_THAT(conn, IsOk());
    conn_ = std::move(*conn);
  }
  // The rows of `sql`, on the first.
  Result<Rows> Select(std::string_view sql, std::span<const Param> args = {}) {
    BRIMOTH_ASSIGN_OR_RETURN(Rows rows, conn_->Query(ctx_, sql, args));
    // An empty result becomes an error here, so the tests can call Scan straight away.
    if (!rows.Next()) return Fail(Error::New("test: the query gave no row"));
    return rows;
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<Conn> conn_;
};

TEST_F(CodecTest, NewConnectionsRunInUtc) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(Rows r, Select("SELECT current_setting('TimeZone')"));
  std::string tz;
  ASSERT_TRUE(r.Scan(tz));
  EXPECT_EQ(tz, "UTC");
}

TEST_F(CodecTest, ValuesRoundTripWhateverTheSessionSettings) {
  // These settings change how the server writes dates, bytea and intervals as text, so a decoder
  // that relied on the text forms would fail below.
  ASSERT_TRUE(conn_->RunSimple(ctx_,
                               "SET DateStyle = 'SQL, DMY'; SET TimeZone = 'Asia/Kolkata';"
                               " SET bytea_output = 'escape'; SET IntervalStyle = 'sql_standard'"));
  // The extra 456 microseconds would be lost if the value passed through milliseconds anywhere.
  Time when = FromUnixMillis(1700000000123) + std::chrono::microseconds(456);
  // Holds a NUL, bytes that are not valid UTF-8, and a backslash, which the escape output format
  // would double.
  Bytes blob = {0, 1, 2, 0xfe, 0xff, '\\'};
  auto v4 = ParseIP("192.0.2.7");
  // The address has bits set beyond its /64; inet keeps them, and the check on a6 expects them
  // back.
  auto v6 = ParsePrefix("2001:db8::1/64");
  ASSERT_TRUE(v4 && v6);
  // An empty element, one with a space and one three-byte UTF-8 character, so that element lengths
  // must be counted in bytes.
  std::vector<std::string> tags = {"a", "", "b c", "\xed\x95\x9c"};
  // Param number 3, 2^40, does not fit in 32 bits, so a narrowed int8 would show.
  const Param args[] = {true,
                        std::int32_t{-42},
                        std::int64_t{1} << 40,
                        "héllo",
                        blob,
                        when,
                        Json{R"({"b": [1, 2], "a": null})"},
                        *v4,
                        *v6,
                        tags};
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      Rows r,
      Select("SELECT $1::bool, $2::int4, $3::int8, $4::text, $5::bytea, $6::timestamptz, $7::jsonb,"
             " $8::inet, $9::inet, $10::text[]",
             args));
  bool b = false;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  std::string text;
  Bytes bytes;
  Time t;
  Json json;
  IPAddr a4;
  IPPrefix a6;
  std::vector<std::string> list;
  ASSERT_TRUE(r.Scan(b, i4, i8, text, bytes, t, json, a4, a6, list));
  EXPECT_TRUE(b);
  EXPECT_EQ(i4, -42);
  EXPECT_EQ(i8, std::int64_t{1} << 40);
  EXPECT_EQ(text, "héllo");
  EXPECT_EQ(bytes, blob);
  EXPECT_EQ(t, when);
  // jsonb does not keep the text it was given: it orders the keys, so "a" now comes before "b".
  EXPECT_EQ(json.text, R"({"a": null, "b": [1, 2]})");  // the server's own rendering
  EXPECT_EQ(a4.String(), "192.0.2.7");
  EXPECT_EQ(a6.String(), "2001:db8::1/64");
  EXPECT_EQ(list, tags);
}

// The instant is half a second before New York's clocks went forward at 07:00 UTC that day, where
// a decoder using local time would most easily go wrong.
TEST_F(CodecTest, ServerLiteralsDecodeIndependentlyOfTheZone) {
  ASSERT_TRUE(conn_->RunSimple(ctx_, "SET TimeZone = 'America/New_York'"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      Rows r, Select("SELECT '2024-03-10 06:59:59.5+00'::timestamptz, 'infinity'::timestamptz,"
                     " '{}'::text[], '10.1.0.0/16'::cidr::inet, 90::int8 * 86400"));
  Timestamp t, inf;
  // Starts non-empty, so the later check shows that Scan replaces the old contents rather than
  // adding to them.
  std::vector<std::string> empty = {"x"};
  IPPrefix net;
  std::int64_t secs = 0;
  ASSERT_TRUE(r.Scan(t, inf, empty, net, secs));
  EXPECT_EQ(UnixMillis(t.time), 1710053999500);
  EXPECT_EQ(inf.infinity, Infinity::kPositive);
  // Infinity is a value of its own, not a null.
  EXPECT_TRUE(inf.valid);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(net.String(), "10.1.0.0/16");
  EXPECT_EQ(secs, 7776000);
}

// Sends the null or empty form of each type and expects it back as the same.
TEST_F(CodecTest, NullsReadAsEmptyNullableValues) {
  const Param args[] = {NullText{}, NullInt64{}, Timestamp::Null(), std::optional<IPAddr>{},
                        Json{}};
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      Rows r,
      Select("SELECT $1::text, $2::int8, $3::timestamptz, $4::inet, $5::jsonb, NULL::bytea", args));
  // Each target starts with a value, so one that Scan left untouched would fail the checks.
  NullText text{"stale", true};
  NullInt64 n{7, true};
  Timestamp ts = Timestamp::At(Time{});
  std::optional<IPAddr> ip = IPAddr::V4(1, 2, 3, 4);
  Json json{"{}"};
  Bytes bytes = {1};
  ASSERT_TRUE(r.Scan(text, n, ts, ip, json, bytes));
  EXPECT_EQ(text, NullText{});
  EXPECT_EQ(n, NullInt64{});
  EXPECT_FALSE(ts.valid);
  EXPECT_FALSE(ip);
  EXPECT_TRUE(json.empty());
  EXPECT_TRUE(bytes.empty());
}

// The server's own reading of what is sent, and what it sends back, for each address form.
TEST_F(CodecTest, InetTravelsAsTheServerReadsIt) {
  struct Case {
    const char* text;    // as given to ParseIP, or ParsePrefix when it holds a "/"
    const char* server;  // family, masklen and text as the server reads the parameter
  };
  const Case cases[] = {
      {"192.0.2.7", "4 32 192.0.2.7/32"},
      {"0.0.0.0", "4 32 0.0.0.0/32"},
      {"2001:db8::1", "6 128 2001:db8::1/128"},
      {"::ffff:192.0.2.7", "6 128 ::ffff:192.0.2.7/128"},
      {"::", "6 128 ::/128"},
      {"10.1.2.3/8", "4 8 10.1.2.3/8"},
      {"2001:db8::5/0", "6 0 2001:db8::5/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool prefix = std::string_view(c.text).find('/') != std::string_view::npos;
    std::optional<Param> p;
    if (prefix) {
      auto v = ParsePrefix(c.text);
      ASSERT_TRUE(v);
      p.emplace(*v);
    } else {
      auto v = ParseIP(c.text);
      ASSERT_TRUE(v);
      p.emplace(*v);
    }
    const Param args[] = {*p};
    // The same parameter is read three ways: as the server's description of it, as a prefix and as
    // a host address.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(
        Rows r, Select("SELECT family($1) || ' ' || masklen($1) || ' ' || text($1), $1, $1", args));
    std::string server;
    IPPrefix back;
    std::optional<IPAddr> host;
    // The status is kept for later because for a network the third target fails, while the first
    // two are already filled and are checked either way.
    auto st = r.Scan(server, back, host);
    EXPECT_EQ(server, c.server);
    std::string_view server_text(c.server);
    EXPECT_EQ(back.String(), server_text.substr(server_text.rfind(' ') + 1));
    if (prefix) {
      ASSERT_FALSE(st);  // a network is no host address
      ASSERT_THAT(st, ErrorIs(ErrScanType));
    } else {
      ASSERT_THAT(st, IsOk());
      ASSERT_TRUE(host);
      EXPECT_EQ(host->String(), c.text);
    }
  }
  // An address the column cannot hold is refused, never stored as some other address.
  auto zoned = ParseIP("fe80::1%eth0");
  ASSERT_TRUE(zoned);
  // One address carries a zone, which inet has no place for; the other is default-constructed.
  const Param bad[] = {*zoned, IPAddr{}};
  for (const auto& p : bad) {
    const Param args[] = {p};
    auto r = conn_->Query(ctx_, "SELECT $1::inet", args);
    ASSERT_FALSE(r);
    // 22P03 is PostgreSQL's code for an invalid binary representation.
    EXPECT_EQ(SqlState(r.error()), "22P03");
  }
}

TEST_F(CodecTest, WrongTypesAndNullsIntoPlainValuesFail) {
  {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(Rows r, Select("SELECT NULL::text"));
    // A plain string has no way to say null, so Scan reports an error rather than an empty text;
    // NullText is the target for such a column.
    std::string s;
    auto st = r.Scan(s);
    ASSERT_THAT(st, ErrorIs(ErrScanType));
  }
  {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(Rows r, Select("SELECT 1::int8"));
    // The value 1 would fit, but the column's type decides: an int8 is refused for a 32-bit target
    // whatever it holds.
    std::int32_t narrow = 0;
    auto st = r.Scan(narrow);
    ASSERT_THAT(st, ErrorIs(ErrScanType));
  }
  {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(Rows r, Select("SELECT 1, 2"));
    std::int32_t one = 0;
    // Scan needs a target for each column; it does not drop the second one silently.
    EXPECT_FALSE(r.Scan(one));
  }
}

}  // namespace
}  // namespace brimoth::db
