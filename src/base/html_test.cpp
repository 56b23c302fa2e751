#include "src/base/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brimoth {
namespace {

TEST(EscapeHTML, ReplacesTheFiveMarkupCharactersOnly) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"'", "&#39;"},
      // An escape already present is escaped again: the input is text, not markup.
      {"&amp;", "&amp;amp;"},
      {"<a href=\"x\">&'</a>", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      // Non-ASCII bytes, control bytes and NUL pass through untouched.
      {"caf\xc3\xa9 \xe2\x80\xae", "caf\xc3\xa9 \xe2\x80\xae"},
      {std::string_view("a\0b\t\n", 5), std::string_view("a\0b\t\n", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
  }
}

TEST(EscapeHTML, KeepsEveryOtherByte) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (std::string_view("&<>\"'").find(c) != std::string_view::npos) continue;
    EXPECT_EQ(EscapeHTML(std::string_view(&c, 1)), std::string(1, c)) << b;
  }
}

}  // namespace
}  // namespace brimoth
