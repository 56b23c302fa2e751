/*
 * Checks the time texts against known instants, most of them around 1700000000 s, which is
 * 2023-11-14T22:13:20Z. Formatting and parsing are tested apart, with instants before 1970, a leap
 * day and malformed input among the cases. The local-zone test changes the process's TZ variable
 * and puts it back at the end.
 */
#include "src/base/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "src/base/testing/matchers.hpp"

namespace brimoth {
namespace {

TEST(TimeFormat, FormatsUtc) {
  Time t = FromUnixMillis(1700000000120);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  // One second before the epoch must fall on the previous day, which rounding toward zero would
  // get wrong.
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(-1)), "1969-12-31T23:59:59Z");
}

TEST(TimeFormat, HTTPDate) {
  // The 999 ms are cut off; rounding would give :21.
  EXPECT_EQ(FormatHTTPDate(FromUnixMillis(1700000000999)), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(FromUnixSeconds(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(FromUnixSeconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Time leap, ParseRFC3339("2024-02-29T05:06:07Z"));
  EXPECT_EQ(FormatHTTPDate(leap), "Thu, 29 Feb 2024 05:06:07 GMT");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Time december, ParseRFC3339("2026-12-13T23:59:59Z"));
  EXPECT_EQ(FormatHTTPDate(december), "Sun, 13 Dec 2026 23:59:59 GMT");
}

TEST(TimeFormat, ParsesOffsetsAndFractions) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Time utc, ParseRFC3339("2023-11-14T22:13:20Z"));
  EXPECT_EQ(UnixSeconds(utc), 1700000000);
  // The same instant as `utc`, written nine hours ahead and so on the next calendar day.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Time offset, ParseRFC3339("2023-11-15T07:13:20+09:00"));
  EXPECT_EQ(UnixSeconds(offset), 1700000000);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Time fraction, ParseRFC3339("2023-11-14T22:13:20.5Z"));
  EXPECT_EQ(UnixMillis(fraction), 1700000000500);
  // Each text breaks one rule: a space for the "T", a day February lacks, no zone, a point without
  // digits, hour 24, an offset without its colon.
  for (const char* bad :
       {"2023-11-14 22:13:20Z", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20",
        "2023-11-14T22:13:20.Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20+0900"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeFormat, LocalOffset) {
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string restore = saved ? saved : "";
  const Time t = FromUnixSeconds(1700000000) + std::chrono::milliseconds(120);
  setenv("TZ", "Asia/Seoul", 1);
  // localtime_r need not reread TZ by itself, so tzset follows each change.
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2023-11-15T07:13:20.12+09:00");
  setenv("TZ", "America/St_Johns", 1);  // half-hour offset west of UTC
  tzset();
  // 22:13:20 less 3:30 is 18:43:20; this covers both the minus sign and the minutes of the offset.
  EXPECT_EQ(FormatRFC3339NanoLocal(FromUnixSeconds(1700000000)), "2023-11-14T18:43:20-03:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2023-11-14T22:13:20.12Z");
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    // A variable that was absent is removed again, not left behind as an empty one.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace brimoth
