/*
 * Table-driven tests for reading and writing duration texts. They cover the accepted grammar, the
 * exact message of each refusal, the canonical output, and the trip from value to text and back.
 * Both directions are tried at the two ends of the signed 64-bit nanosecond range.
 */
#include "src/base/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "src/base/testing/matchers.hpp"

namespace brimoth {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsTheGrammar) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // A sign covers the whole text, so "-1m30s" is -(60 + 30) = -90 s. The last three rows sit on
  // the range limits: 2^63 - 1 ns is the largest value, and a magnitude of 2^63 is reached only
  // with a minus sign.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h", 1h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"10s", 10s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-1m30s", -90s},
      {"500ms", 500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.5s", 1500ms},
      {"2us", 2us},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000000001s", 1s},  // digits past 64 bits are dropped, not an error
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_THAT(got, IsOk()) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RefusesWithNamedReason) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A unit runs up to the next digit or dot, so spaces become part of it: "1 s" has the unit " s".
  // "00" is not the bare "0" and so needs a unit. 2^63 ns passes the digit loop but is refused at
  // the end for lack of a minus sign, while 2562048h is already over the limit when multiplied
  // out.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1h ", R"(unknown unit "h " in duration "1h ")"},
      {" 1h", R"(invalid duration " 1h")"},
      {"10", R"(missing unit in duration "10")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"00", R"(missing unit in duration "00")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1H", R"(unknown unit "H" in duration "1H")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Compares the full message, so its wording and quoting are fixed here, apart from the
    // sentinel checked next.
    ASSERT_THAT(got, ErrorMessage(c.message));
    EXPECT_THAT(got, ErrorIs(ErrInvalidDuration)) << c.text;
  }
}

TEST(FormatDuration, CanonicalText) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Once a larger unit is written the smaller ones follow even when zero, so 1h gives "1h0m0s".
  // Fractions lose their trailing zeros: 1500ns is 1.500 and prints as 1.5.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {-5s, "-5s"},
      {-90s, "-1m30s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {15s, "15s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  // The values take different paths: 1234567 becomes "1.234567ms", and 3h + 7ms becomes
  // "3h0m0.007s".
  for (Duration d : {Duration(1), Duration(1234567), Duration(-987654321012), Duration(3h + 7ms)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace brimoth
