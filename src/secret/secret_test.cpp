/*
 * Checks that a Secret shows only the marker through its string methods, fmt, streams, the logger
 * and JSON, while Reveal() and Equal() still work on the exact text. Implicit conversions are
 * ruled out at compile time. Each test builds its own secrets, so none depends on another.
 */
#include "src/secret/secret.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>

#include "src/base/log.hpp"
#include "src/base/testing/log_capture.hpp"

namespace brimoth::secret {
namespace {

// is_convertible_v sees implicit conversions only, so the explicit constructor does not trip the
// last two.
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(!std::is_convertible_v<const char*, Secret>);

TEST(Secret, EveryRenderedFormIsRedacted) {
  // The empty secret must give the marker too, or output would tell that nothing is set.
  for (const Secret& s : {Secret("x"), Secret(""), Secret("postgres://u:pw@db/app")}) {
    EXPECT_EQ(s.String(), "[REDACTED]");
    EXPECT_EQ(s.GoString(), "[REDACTED]");
    EXPECT_EQ(s.Error(), "[REDACTED]");
    EXPECT_EQ(s.LogValue(), "[REDACTED]");
    EXPECT_EQ(s.LogText(), "[REDACTED]");
    EXPECT_EQ(s.MarshalJSON(), "\"[REDACTED]\"");
    EXPECT_EQ(s.MarshalJSON().size(), 12u);

    for (const std::string& formatted :
         {fmt::format("{}", s), fmt::format("{:>30}", s), fmt::format("{:x}", s),
          fmt::format("{:?}", s), fmt::format("{:*^40s}", s)}) {
      EXPECT_EQ(formatted, "[REDACTED]");
    }
    // A width taken from the arguments is skipped too, and later fields keep their arguments.
    EXPECT_EQ(fmt::format("{:{}}|{}", s, 30, "next"), "[REDACTED]|next");
    // The nested fields take arguments 1 and 2 (30 and 2), so the last field must get argument 3,
    // the 7.
    EXPECT_EQ(fmt::format("{:>{}.{}}|{}", s, 30, 2, 7), "[REDACTED]|7");

    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "[REDACTED]");
    EXPECT_EQ(::testing::PrintToString(s), "[REDACTED]");
  }
}

TEST(Secret, LogsAndSerialisesAsRedacted) {
  const Secret s("hunter2");
  LogCapture capture;
  ManualClock clock(Time{});
  Logger log = capture.logger(clock);
  log.Info("starting", {{"database_url", s}});
  const std::string line = capture.Last();
  EXPECT_NE(line.find(R"("database_url":"[REDACTED]")"), std::string::npos) << line;
  // The match above would still pass if the text also appeared elsewhere in the line.
  EXPECT_EQ(line.find("hunter2"), std::string::npos);

  boost::json::object doc;
  doc["key"] = boost::json::value_from(s);
  EXPECT_EQ(boost::json::serialize(doc), R"({"key":"[REDACTED]"})");
}

TEST(Secret, RevealGivesTheTextExactly) {
  EXPECT_EQ(Secret().Reveal(), "");
  EXPECT_TRUE(Secret().Empty());
  EXPECT_EQ(Secret(" a b\n").Reveal(), " a b\n");
  EXPECT_FALSE(Secret("a").Empty());
}

TEST(Secret, Equal) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The last pair's explicit length keeps the NUL and the b; a comparison stopping at the NUL
  // would call it equal.
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false},
      {"", "a", false},     {"", "", true},        {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    const Secret a{std::string(c.a)}, b{std::string(c.b)};
    EXPECT_EQ(a.Equal(b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(b.Equal(a), c.want);
    // Reaches the string_view overload directly; the two calls above go through the Secret one.
    EXPECT_EQ(a.Equal(c.b), c.want);
  }
}

}  // namespace
}  // namespace brimoth::secret
