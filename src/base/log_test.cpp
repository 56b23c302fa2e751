/*
 * Checks the logger end to end: a manual clock fixes the time and a sink collects the output in a
 * string, so lines can be compared exactly.
 */
#include "src/base/log.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace brimoth {
namespace {

// Meets the LogTextual concept, so an attribute takes its text from LogText.
struct Hidden {
  std::string LogText() const { return "[REDACTED]"; }
};

TEST(Logger, LineShapeAndAttributeOrder) {
  ManualClock clock(FromUnixMillis(1700000000123));
  std::string out;
  Logger log = Logger::ToSink([&](std::string_view line) { out.append(line); }, clock);
  log.With({{"component", "x"}})
      .Warn("append failed", {{"workspace_id", "w_1"},
                              {"seq", 7},
                              {"ok", false},
                              {"err", Error::New("a \"b\"")},
                              {"key", Hidden{}}});
  // The prefix attribute comes before those of the call; the number and the bool stay unquoted,
  // and the quotes inside the error text are escaped.
  EXPECT_EQ(out,
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"level\":\"WARN\",\"msg\":\"append failed\","
            "\"component\":\"x\",\"workspace_id\":\"w_1\",\"seq\":7,\"ok\":false,"
            "\"err\":\"a \\\"b\\\"\",\"key\":\"[REDACTED]\"}\n");
}

TEST(Logger, ErrorsLogTheCausesTheirMessageHides) {
  ManualClock clock(FromUnixMillis(1700000000123));
  std::string out;
  Logger log = Logger::ToSink([&](std::string_view line) { out.append(line); }, clock);
  // The error's own message leaves out its cause; the attribute uses LogText, which adds it.
  log.Error("x", {{"err", Error::WithCauses("auth: storage failure", {Error::New("db: down")})}});
  EXPECT_NE(out.find(R"x("err":"auth: storage failure (cause: db: down)")x"), std::string::npos)
      << out;
}

TEST(Logger, DefaultLoggerDiscards) {
  Logger none;
  EXPECT_FALSE(none.Enabled());
  none.Error("nothing", {{"a", 1}});  // must not crash
}

}  // namespace
}  // namespace brimoth
