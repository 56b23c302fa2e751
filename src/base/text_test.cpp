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
  for (std::string_view bad :
       {"\xff", "\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80\x80", "a\x80"}) {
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
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82\xac\xe2", R"("€\xe2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

// Every character that may hide or reorder what a reader is shown, and the neighbours of each
// range, which read as what they are.
TEST(Text, HiddenControlAtNamesWhatHidesOrReordersText) {
  using namespace std::string_view_literals;
  auto hidden = [](std::string_view c) {
    EXPECT_EQ(UTF8SequenceAt(c, 0), c.size()) << QuoteText(c);
    return HiddenControlAt(c, 0, c.size());
  };
  for (std::string_view c : {
           "\x00"sv,   "\x1f"sv,   "\x7f"sv,   "\u0080"sv, "\u009f"sv,  // C0, DEL, C1
           "\u00ad"sv,                                                  // soft hyphen
           "\u061c"sv, "\u200e"sv, "\u200f"sv,                          // direction marks
           "\u200b"sv, "\u200c"sv, "\u200d"sv, "\u2060"sv, "\ufeff"sv,  // zero-width and invisible
           "\u2028"sv, "\u2029"sv,  // line and paragraph separators
           "\u202a"sv, "\u202b"sv, "\u202c"sv, "\u202d"sv, "\u202e"sv,  // embeddings and overrides
           "\u2066"sv, "\u2067"sv, "\u2068"sv, "\u2069"sv,              // isolates
       }) {
    EXPECT_TRUE(hidden(c)) << QuoteText(c);
  }
  for (std::string_view c :
       {" "sv, "~"sv, "\u00a0"sv, "\u00ac"sv, "\u00ae"sv, "\u061b"sv, "\u061d"sv, "\u200a"sv,
        "\u2010"sv, "\u2027"sv, "\u202f"sv, "\u205f"sv, "\u2061"sv, "\u2065"sv, "\u206a"sv,
        "\ufefe"sv, "\uff00"sv, "\u4e2d"sv, "\U0001f600"sv}) {
    EXPECT_FALSE(hidden(c)) << QuoteText(c);
  }
}

}  // namespace
}  // namespace brimoth
