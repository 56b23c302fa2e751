#include "src/net/cookie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimoth::net {
namespace {

TEST(Cookie, FirstWellFormedOfANameOverAllLines) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"a=1; sess=s1; sess=s2"}, "s1"},
      {{"a=1", "sess=s2"}, "s2"},        // a later Cookie line
      {{"sess=\"q1\""}, "q1"},           // quotes removed
      {{"sess=\""}, std::nullopt},       // one quote alone is malformed
      {{"sess=bad\\v; sess=ok"}, "ok"},  // a malformed one is passed over
      {{"sess=bad\x01v", "sess=ok"}, "ok"},
      {{"sess; sess=s4"}, ""},  // no "=": the empty value, and it counts
      {{"sess=; sess=s4"}, ""},
      {{" x=1 ;  sess = v "}, " v"},             // blanks around the pair trimmed, inside kept
      {{"session=s1; xsess=s2"}, std::nullopt},  // names compare whole
      {{"SESS=s1"}, std::nullopt},               // and with their case
      {{}, std::nullopt},
      {{";;"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& l : c.lines) h.Add("cookie", l);
    auto got = FindCookie(h, "sess");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.lines.empty() ? "" : c.lines[0]);
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.lines[0];
    }
  }
  Request r;
  r.headers.Add("Cookie", "sess=v1");
  EXPECT_EQ(CookieValue(r, "sess"), "v1");
  EXPECT_EQ(CookieValue(r, "other"), "");
}

}  // namespace
}  // namespace brimoth::net
