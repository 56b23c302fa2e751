/*
 * Runs ParseMediaType over one table of header values, each with the type it should give or
 * nullptr for a refusal. Accepted rows come first and include a bare token without a slash; the
 * refused ones break the type or a parameter. A failing row prints its input, which tells it from
 * the others.
 */
#include "src/net/mediatype.hpp"

#include <gtest/gtest.h>

namespace brimoth::net {
namespace {

TEST(MediaType, ParsesTypeAndChecksParameters) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=UTF-8", "application/json"},
      {" application/json ;charset=\"utf-8\" ; q=1", "application/json"},
      {"application/json;", "application/json"},
      {"application/json; a=1; a=1", "application/json"},  // a repeat with the same value
      {"application", "application"},
      {"", nullptr},
      {"   ", nullptr},
      {"application/", nullptr},
      {"/json", nullptr},
      {"application/json x", nullptr},
      {"application/json/x", nullptr},
      {"application/json; charset", nullptr},
      {"application/json; charset=", nullptr},
      {"application/json; =utf-8", nullptr},
      {"application/json; a=1; a=2", nullptr},
      {"application/json; a=\"open", nullptr},
      {"application/json; a=1 b=2", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.value << " -> " << got.value_or("");
    } else {
      // The placeholder turns an unexpected refusal into an ordinary mismatch.
      EXPECT_EQ(got.value_or("(refused)"), c.want) << c.value;
    }
  }
}

}  // namespace
}  // namespace brimoth::net
