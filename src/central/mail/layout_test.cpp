#include "src/central/mail/layout.hpp"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Values v;
  EXPECT_EQ(l->Execute(v), "[\u2014].");
  v[static_cast<std::size_t>(Field::kTargetName)] = "a\r\nb";
  v[static_cast<std::size_t>(Field::kDetail)] = "d\x1b\u0085";
  EXPECT_EQ(l->Execute(v), "[a  b]<d  >.");
}

TEST(Layout, EscapesForEachPlace) {
  EXPECT_EQ(EscapeHTML("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeText("<b>\tx\n"), "<b> x ");
  EXPECT_EQ(EscapeURL(" https://h.test/a b\"<>é?x=1&y='2' "),
            "https://h.test/a%20b%22%3C%3E%C3%A9?x=1&amp;y=&#39;2&#39;");
}

}  // namespace
}  // namespace brimoth::mail::layout
