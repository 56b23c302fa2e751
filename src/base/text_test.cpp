#include "src/base/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace brimoth {
namespace {

TEST(Text, ValidUTF8) {
  for (std::string_view ok : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                              "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(ValidUTF8(ok)) << ok;
  }
  for (std::string_view bad : {"\xff", "\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf",
                               "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "a\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
}

// Only ASCII letters fold: bytes one bit apart that are not letters ('@' and '`', '-' and CR)
// and non-ASCII bytes stay distinct.
TEST(Text, EqualFoldFoldsASCIILettersOnly) {
  EXPECT_TRUE(EqualFold("User-Agent", "user-agent"));
  EXPECT_TRUE(EqualFold("", ""));
  for (auto [a, b] : {std::pair<std::string_view, std::string_view>{"a@b", "a`b"},
                      {"User-Agent", "User\rAgent"},
                      {"[x]", "{x}"},
                      {"\xc3\xa9", "\xc3\x89"},
                      {"name", "names"}}) {
    EXPECT_FALSE(EqualFold(a, b)) << a << " " << b;
  }
}

TEST(QuoteText, EscapesWhatAReaderCouldNotSee) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("a\0b\x1f\x7f", 5), R"("a\x00b\x1f\x7f")"},
      // Printable text of any script stays as it is.
      {"작업 공간 é ✓ 😀", R"("작업 공간 é ✓ 😀")"},
      // Invisible characters: zero-width space, C1 control, no-break space, byte order mark,
      // a direction override, a private-use character and a tag character.
      {"nope\u200b", R"("nope\u200b")"},
      {"\u0085|\u00a0|\ufeff|\u202e|\ue000", R"("\u0085|\u00a0|\ufeff|\u202e|\ue000")"},
      {"\U000E0041", R"("\U000e0041")"},
      // Bytes that are no UTF-8: each shown on its own; a good character after them is kept.
      {"\xff", R"("\xff")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82\xac\xe2", R"("€\xe2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace brimoth
