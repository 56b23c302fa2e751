#include "src/central/mail/layout.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"

namespace brimoth::mail::layout {
namespace {

TEST(Layout, RefusesMalformedLayouts) {
  struct Case {
    const char* source;
    bool html;
    const char* why;
  };
  for (const Case& c : {
           Case{"{{text Subject", false, "unclosed \"{{\""},
           Case{"a }} b", false, "\"}}\" without \"{{\""},
           Case{"{{text Nope}}", false, "unknown field"},
           Case{"{{bogus Subject}}", false, "unknown context"},
           Case{"{{html Subject}}", false, "HTML slot in a text layout"},
           Case{"{{text Subject}}", true, "text slot in an HTML layout"},
           Case{"{{if Detail}}{{if Detail}}{{end}}{{end}}", false, "nested \"if\""},
           Case{"{{if Detail}}x", false, "\"if\" without \"end\""},
           Case{"x{{end}}", false, "\"end\" without \"if\""},
           Case{"{{text Subject | blank}}", false, "malformed slot"},
       }) {
    auto l = Layout::Parse("t", c.source, c.html);
    ASSERT_FALSE(l.has_value()) << c.source;
    EXPECT_NE(l.error().Message().find(c.why), std::string::npos)
        << c.source << ": " << l.error().Message();
  }
}

TEST(Layout, FillsSlotsDashesAndTheConditional) {
  auto l = Layout::Parse("t", "[{{text TargetName | dash}}]{{if Detail}}<{{text Detail}}>{{end}}.",
                         false);
  ASSERT_THAT(l, IsOk());
  Values v;
  EXPECT_EQ(l->Execute(v), "[\u2014].");
  v[static_cast<std::size_t>(Field::kTargetName)] = "a\r\nb";
  v[static_cast<std::size_t>(Field::kDetail)] = "d\x1b\u0085";
  EXPECT_EQ(l->Execute(v), "[a  b]<d  >.");
}

// Line and paragraph separators, direction marks, the bidirectional controls and invisible
// characters could break, reorder or hide what the reader sees, so they are blanked like
// control characters; a value longer than 256 characters
// is cut there (characters, not bytes), in every place.
TEST(Layout, BlanksReorderingCharactersAndCutsLongValues) {
  EXPECT_EQ(EscapeText("a\u2028b\u2029c\u202Ad\u202Ee\u2066f\u2069g\u2027h\u206Ai"),
            "a b c d e f g\u2027h i");
  EXPECT_EQ(EscapeHTML("evil\u202Etxt.exe"), "evil txt.exe");
  // Direction marks and invisible characters, as a name shown to an approver may not hold them.
  EXPECT_EQ(EscapeText("a\u200Eb\u200Fc\u061Cd\u200Be\u200Cf\u200Dg\u2060h\uFEFFi\u00ADj"),
            "a b c d e f g h i j");
  EXPECT_EQ(EscapeHTML("pay\u00ADpal\u200B"), "pay pal ");
  // Blank letters, tag characters and variation selectors, as the same rule refuses them.
  EXPECT_EQ(EscapeText("a\u3164b\U000E0041c\uFE0Fd\u2800e"), "a b c d e");

  const std::string ascii(300, 'x');
  EXPECT_EQ(EscapeText(ascii), std::string(256, 'x'));
  EXPECT_EQ(EscapeHTML(ascii), std::string(256, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00E9";
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "\u00E9";
  EXPECT_EQ(EscapeText(wide), cut);
  EXPECT_EQ(EscapeText(std::string(256, 'y')), std::string(256, 'y'));

  auto t = Layout::Parse("t", "[{{text TargetName}}]", false);
  ASSERT_THAT(t, IsOk());
  Values v;
  v[static_cast<std::size_t>(Field::kTargetName)] = std::string(1 << 20, 'h');
  EXPECT_EQ(t->Execute(v), "[" + std::string(256, 'h') + "]");
}

TEST(Layout, EscapesForEachPlace) {
  EXPECT_EQ(EscapeHTML("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeText("<b>\tx\n"), "<b> x ");
  EXPECT_EQ(EscapeURL(" https://h.test/a b\"<>é?x=1&y='2' "),
            "https://h.test/a%20b%22%3C%3E%C3%A9?x=1&amp;y=&#39;2&#39;");
}

}  // namespace
}  // namespace brimoth::mail::layout
