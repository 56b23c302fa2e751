#include "src/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
        "\u2010"sv, "\u2027"sv, "\u202f"sv, "\u205f"sv, "\u205e"sv, "\u2070"sv, "\ufefc"sv,
        "\uff01"sv, "\u4e2d"sv, "\U0001f600"sv}) {
    EXPECT_FALSE(hidden(c)) << QuoteText(c);
  }
}

// The code points of `prop` in a property file of the Unicode Character Database ("X..Y ; P").
void MarkProperty(const std::string& file, std::string_view prop, std::vector<bool>& out) {
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    const std::size_t semi = line.find(';');
    if (semi == std::string::npos || std::string(TrimSpace(line.substr(semi + 1))) != prop)
      continue;
    const std::string range(TrimSpace(line.substr(0, semi)));
    const std::size_t dots = range.find("..");
    const auto lo = std::stoul(range.substr(0, dots), nullptr, 16);
    const auto hi =
        dots == std::string::npos ? lo : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (auto c = lo; c <= hi; ++c) out[c] = true;
  }
}

// Every code point against the installed Unicode data, read here on its own: refused exactly
// when it is default ignorable, of a refused general category (unassigned ones included), a
// bidirectional control or one of the blank characters.
TEST(Text, HiddenCodePointIsWhatTheUnicodeDataSays) {
  constexpr char32_t kLast = 0x10FFFF;
  const std::string ucd = "/usr/share/unicode/";
  std::vector<bool> hidden(kLast + 1, true);  // unassigned until UnicodeData.txt lists it
  {
    std::ifstream in(ucd + "UnicodeData.txt");
    ASSERT_TRUE(in) << "the unicode-data package (scripts/setup installs it)";
    std::uint32_t first = 0;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, ';');) f.push_back(field);
      ASSERT_GE(f.size(), 3u) << line;
      const auto cp = static_cast<std::uint32_t>(std::stoul(f[0], nullptr, 16));
      if (f[1].ends_with(", First>")) {
        first = cp;
        continue;
      }
      const bool shown = f[2] != "Cc" && f[2] != "Cf" && f[2] != "Cs" && f[2] != "Co" &&
                         f[2] != "Zl" && f[2] != "Zp";
      for (auto c = f[1].ends_with(", Last>") ? first : cp; c <= cp; ++c) hidden[c] = !shown;
    }
  }
  MarkProperty(ucd + "DerivedCoreProperties.txt", "Default_Ignorable_Code_Point", hidden);
  MarkProperty(ucd + "PropList.txt", "Bidi_Control", hidden);
  for (char32_t blank : {0x115F, 0x1160, 0x17B4, 0x17B5, 0x3164, 0xFFA0, 0x2800, 0xFFFC}) {
    hidden[blank] = true;
  }
  int wrong = 0;
  for (char32_t c = 0; c <= kLast; ++c) {
    if (HiddenCodePoint(c) != hidden[c] && ++wrong <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << " hidden "
                    << HiddenCodePoint(c);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Invisible and blank characters that can hide or fake part of a name, refused; names in
// scripts other than Latin, and a plain emoji, shown.
TEST(Text, HiddenControlAtRefusesBlanksAndKeepsOrdinaryNames) {
  const std::pair<char32_t, char32_t> refused[] = {
      {0x180E, 0x180E},   {0xFFF9, 0xFFFB},   {0xE0001, 0xE007F},  {0x2061, 0x2064},
      {0x206A, 0x206F},   {0x034F, 0x034F},   {0xFE00, 0xFE0F},    {0xE0100, 0xE01EF},
      {0x1D173, 0x1D17A}, {0x13430, 0x1343F}, {0xFFFC, 0xFFFC},    {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x3164, 0x3164},   {0xFFA0, 0xFFA0},    {0x2800, 0x2800},
      {0xD7FC, 0xD7FF},   {0xE000, 0xE000},   {0x10FFFF, 0x10FFFF}};
  for (auto [lo, hi] : refused) {
    for (char32_t c = lo; c <= hi; ++c) {
      std::string s;
      AppendUTF8(s, c);
      EXPECT_TRUE(HiddenControlAt(s, 0, UTF8SequenceAt(s, 0))) << QuoteText(s);
    }
  }
  for (std::string_view name : {"서버-01 작업실", "خادم الإنتاج ٢", "सर्वर-नोड १", "build 🚀 box",
                                "Café́ ë", "　wide space", "👍🏽"}) {
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t n = UTF8SequenceAt(name, i);
      ASSERT_NE(n, 0u);
      EXPECT_FALSE(HiddenControlAt(name, i, n)) << name << " at " << i;
      i += n;
    }
  }
}

}  // namespace
}  // namespace brimoth
