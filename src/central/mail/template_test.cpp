/*
 * Renders mails from hand-written parameter JSON and compares subject, text and HTML with the
 * exact pieces expected. The fixture loads the layouts first, since no mail renders without them,
 * and most tests then go through MustRender, which supplies the test settings; tests that need
 * other settings or an error call Render themselves. Text bodies are matched by whole lines, so a
 * stray character before a line's end fails. The last test hands a batch of HTML bodies to a
 * separate parser and compares what it saw with one known mail.
 */
#include "src/central/mail/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "src/base/testing/matchers.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/testing/mail_peer.hpp"
#include "src/central/mail/testing/settings.hpp"

namespace brimoth::mail {
namespace {

// LoadLayouts parses once and repeats its first result afterwards, so running it before each test
// costs little and lets any test run alone.
class TemplateTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so a broken layout shows up
  // as this one failure and not as a row of odd text differences.
  void SetUp() override { ASSERT_TRUE(LoadLayouts().has_value()); }
};

// Uses EXPECT because ASSERT needs a function that returns void. When rendering fails the caller
// gets three empty strings, so its own comparisons fail too but nothing reads a missing value.
Rendered MustRender(std::string_view key, std::string_view locale, std::string_view params) {
  auto r = Render(testing::TestSettings(), key, locale, params);
  EXPECT_THAT(r, IsOk());
  return r.value_or(Rendered{});
}

// An absent detail leaves its own line empty in the text layout, which is why two blank lines
// stand before the warning. With a detail the line is filled instead, so the body has fourteen
// lines either way.
TEST_F(TemplateTest, EmptyParametersGiveTheFourteenLinesExactly) {
  // An empty string, an empty object and JSON null all mean "no parameters". A single space does
  // not: the Failures test expects it to be refused.
  for (std::string_view params : {"", "{}", "null"}) {
    Rendered r = MustRender("device_added", "en", params);
    EXPECT_EQ(r.Subject, "[brimoth] New device added");
    EXPECT_EQ(r.Text,
              "[brimoth] New device added\n"
              "\n"
              "A new device was added to your workspace.\n"
              "\n"
              "- Target: \u2014\n"
              "- Time: \u2014\n"
              "- IP (masked): \u2014\n"
              "- Location: \u2014\n"
              "\n"
              "\n"
              "If you did not perform this action, please secure your account immediately.\n"
              "Manage Account & Security: https://mail.example.test/devices\n"
              "\n"
              "Support: help@example.test\n")
        << params;
    // In HTML the detail row disappears together with its label, unlike the text body, where a
    // blank line remains.
    EXPECT_EQ(r.HTML.find("상세"), std::string::npos);
    EXPECT_EQ(r.HTML.find(">Detail<"), std::string::npos);
  }
}

TEST_F(TemplateTest, FullParametersInKorean) {
  // The raw-string pieces join into one JSON object. Its node_id is a member the parameters do not
  // know, and it must be passed over without an error.
  Rendered r = MustRender("node_added", "ko",
                          R"({"target_name":"web-1","occurred_at":"2026-01-02T03:04:05Z",)"
                          R"("client_ip":"203.0.113.7","location":"Seoul, KR",)"
                          R"("detail":"device dev_1","action_url":"https://x.test/n",)"
                          R"("support_mail":"ops@x.test","node_id":"ignored"})");
  EXPECT_EQ(r.Subject, "[brimoth] 새 서버가 등록되었습니다");
  EXPECT_EQ(r.Text,
            "[brimoth] 새 서버가 등록되었습니다\n\n"
            "새 서버(노드)가 등록되었습니다.\n\n"
            "- 항목/대상: web-1\n"
            "- 일시: 2026-01-02T03:04:05Z\n"
            "- IP (축약): 203.0.*.*\n"
            "- 위치: Seoul, KR\n"
            "- 상세: device dev_1\n\n"
            "본인이 진행한 작업이 아니라면, 아래 링크로 즉시 계정을 확인하고 보호하십시오.\n"
            "계정 보안 및 기기 관리 바로가기: https://x.test/n\n\n"
            "문의: ops@x.test\n");
  // The two layouts word this label differently: the text body says "IP (축약)", so the HTML needs
  // its own check.
  EXPECT_NE(r.HTML.find("IP (앞 2옥텟)"), std::string::npos);
  EXPECT_NE(r.HTML.find("상세"), std::string::npos);
}

// The whole locale is compared, not its language part: "EN" matches "en" whatever the case, while
// "en-US" falls to Korean like an empty or unknown locale.
TEST_F(TemplateTest, LanguageIsEnglishOnlyForEn) {
  EXPECT_EQ(MustRender("device_added", "EN", "").Subject, "[brimoth] New device added");
  for (std::string_view loc : {"en-US", "", "ko", "ja"}) {
    EXPECT_EQ(MustRender("device_added", loc, "").Subject, "[brimoth] 새 기기가 추가되었습니다")
        << loc;
  }
}

TEST_F(TemplateTest, EveryTemplateLinksToItsPage) {
  struct Case {
    std::string_view key;
    std::string_view link;
  };
  // An empty link means the mail points at the bare link base, as for account_deleted, whose
  // reader no longer has a page to go to.
  for (const Case& c :
       {Case{"device_added", "/devices"}, Case{"device_revoked", "/devices"},
        Case{"node_added", "/servers"}, Case{"node_removed", "/servers"},
        Case{"identity_linked", "/settings"}, Case{"recovery_rotated", "/settings"},
        Case{"cli_token_created", "/settings"}, Case{"node_key_expiring", "/servers"},
        Case{"account_delete_scheduled", "/login"}, Case{"account_deleted", ""}}) {
    Rendered r = MustRender(c.key, "en", "");
    std::string want = "Security: https://mail.example.test" + std::string(c.link) + "\n";
    EXPECT_NE(r.Text.find(want), std::string::npos) << c.key << "\n" << r.Text;
  }
}

// The settings belong to whoever renders: two sets side by side, each mail with its own link and
// contact, a blank contact filled from the set given.
TEST_F(TemplateTest, EachRenderTakesTheSettingsItIsGiven) {
  const Settings other{"https://other.example.test", "desk@other.test"};
  // A support address of one space counts as blank, so both mails must fall back to the contact of
  // their settings. This mail is rendered first, so settings kept from one call to the next would
  // show up in the second.
  Rendered mine = MustRender("node_added", "en", R"j({"support_mail":" "})j");
  auto theirs = Render(other, "node_added", "en", R"j({"support_mail":" "})j");
  ASSERT_THAT(theirs, IsOk());
  EXPECT_NE(mine.Text.find("Security: https://mail.example.test/servers\n"), std::string::npos);
  EXPECT_NE(mine.Text.find("Support: help@example.test\n"), std::string::npos);
  EXPECT_NE(theirs->Text.find("Security: https://other.example.test/servers\n"), std::string::npos)
      << theirs->Text;
  EXPECT_NE(theirs->Text.find("Support: desk@other.test\n"), std::string::npos);
  for (std::string_view mineOnly : {"mail.example.test", "help@example.test"}) {
    EXPECT_EQ(theirs->Text.find(mineOnly), std::string::npos) << mineOnly;
    EXPECT_EQ(theirs->HTML.find(mineOnly), std::string::npos) << mineOnly;
  }

  // Sanitize fills the contact by the same rule when called alone, and leaves an address that the
  // parameters do name.
  EXPECT_EQ(Sanitize(other, {}).SupportMail, "desk@other.test");
  TemplateParams own;
  own.SupportMail = "ops@x.test";
  EXPECT_EQ(Sanitize(other, own).SupportMail, "ops@x.test");
}

TEST_F(TemplateTest, SanitizesStoredValues) {
  struct Case {
    std::string params;
    std::string line;
  };
  // Member names match in any letter case, but "targetname" without its underscore is unknown. One
  // listed word anywhere replaces the whole value, even in "bearer of news". Addresses are masked
  // from their bytes: 2001:db8::1 starts 20 01 0d b8 and gives "2001:0db8:*". An already masked
  // address is no address and shows as a dash, so the parameters must hold it unmasked. The scheme
  // of an action link is judged without leading blanks or case, yet an accepted link is printed as
  // given, hence two spaces before "HTTPS:".
  for (const Case& c : {
           Case{R"j({"target_name":"My Token Laptop"})j", "- Target: [REDACTED]\n"},
           Case{R"j({"TARGET_NAME":"PassWord box"})j", "- Target: [REDACTED]\n"},
           Case{R"j({"targetname":"ignored"})j", "- Target: \u2014\n"},
           Case{R"j({"target_name":null})j", "- Target: \u2014\n"},
           Case{R"j({"detail":"has recovery_code"})j", "- Detail: [REDACTED]\n"},
           Case{R"j({"location":"bearer of news"})j", "- Location: [REDACTED]\n"},
           Case{R"j({"client_ip":"203.0.113.7"})j", "- IP (masked): 203.0.*.*\n"},
           Case{R"j({"client_ip":"2001:db8::1"})j", "- IP (masked): 2001:0db8:*\n"},
           Case{R"j({"client_ip":"::ffff:203.0.113.7"})j", "- IP (masked): 0000:0000:*\n"},
           Case{R"j({"client_ip":"fe80::1%eth0"})j", "- IP (masked): fe80:0000:*\n"},
           Case{R"j({"client_ip":"203.0.113.7:443"})j", "- IP (masked): \u2014\n"},
           Case{R"j({"client_ip":"203.0.*.*"})j", "- IP (masked): \u2014\n"},
           Case{R"j({"support_mail":"  "})j", "Support: help@example.test\n"},
           Case{R"j({"action_url":"   "})j", "Security: https://mail.example.test/devices\n"},
           Case{R"j({"action_url":"https://x.test/p"})j", "Security: https://x.test/p\n"},
           Case{R"j({"action_url":" HTTPS://x.test/q"})j", "Security:  HTTPS://x.test/q\n"},
           Case{R"j({"action_url":"mailto:a@x.test"})j", "Security: mailto:a@x.test\n"},
           Case{R"j({"action_url":"javascript:alert(1)"})j",
                "Security: https://mail.example.test/devices\n"},
           Case{R"j({"action_url":" JavaScript:alert(1)"})j",
                "Security: https://mail.example.test/devices\n"},
           Case{R"j({"action_url":"data:text/html,x"})j",
                "Security: https://mail.example.test/devices\n"},
           Case{R"j({"action_url":"//evil.test/x"})j",
                "Security: https://mail.example.test/devices\n"},
       }) {
    Rendered r = MustRender("device_added", "en", c.params);
    EXPECT_NE(r.Text.find(c.line), std::string::npos) << c.params << "\n" << r.Text;
  }
  // Blanks around an address are dropped before it is read, so it is still masked and not turned
  // into an empty string.
  EXPECT_EQ(MaskIP(" 198.51.100.20 "), "198.51.*.*");
  EXPECT_EQ(MaskIP(""), "");
  EXPECT_EQ(sanitizeField("Canary-42"), "[REDACTED]");
  EXPECT_EQ(sanitizeField("Laptop"), "Laptop");
}

TEST_F(TemplateTest, ValuesCannotForgeLinesOfTheTextBody) {
  // The escapes stand in a raw string, so it is the JSON parser that turns them into real line
  // breaks and control characters before Render sees the values.
  Rendered r = MustRender("cli_token_created", "en",
                          R"j({"target_name":"host\r\n- Time: 1999\nSupport: evil@x.test",)j"
                          R"j("location":"a\u2028b\u0085c\u001bd"})j");
  // Fourteen is the count of a mail with no parameters at all, so none of the line breaks in the
  // values survived.
  EXPECT_EQ(std::count(r.Text.begin(), r.Text.end(), '\n'), 14);
  // Each character is replaced by one space: CR and LF leave two after "host", the lone LF leaves
  // one after "1999".
  EXPECT_NE(r.Text.find("- Target: host  - Time: 1999 Support: evil@x.test\n"), std::string::npos)
      << r.Text;
  // A line separator would start a line in many readers, so it is blanked like the controls.
  EXPECT_NE(r.Text.find("- Location: a b c d\n"), std::string::npos) << r.Text;
}

// Every value is cut at 256 characters: a host name of a megabyte makes a mail of a few KiB.
TEST_F(TemplateTest, LongValuesAreCut) {
  // One MiB of a plain letter, so that neither escaping nor redaction changes the length that is
  // measured.
  const std::string huge(1 << 20, 'h');
  Rendered r = MustRender("cli_token_created", "en",
                          R"({"target_name":")" + huge + R"(","location":")" + huge + R"("})");
  // The newline directly after 256 letters shows that the cut is exact and adds no mark such as an
  // ellipsis.
  EXPECT_NE(r.Text.find("- Target: " + std::string(256, 'h') + "\n"), std::string::npos);
  EXPECT_LT(r.Text.size() + r.HTML.size(), 16u * 1024);
}

// Escaping belongs to the HTML layout alone; in the text body the reader must see the characters
// as they were typed. The apostrophe is escaped as well, which keeps a value inside a quoted
// attribute.
TEST_F(TemplateTest, MarkupIsEscapedInHTMLAndKeptInText) {
  Rendered r = MustRender("device_added", "en", R"j({"target_name":"<b>x</b> & 'y'"})j");
  EXPECT_NE(r.Text.find("- Target: <b>x</b> & 'y'\n"), std::string::npos);
  EXPECT_NE(r.HTML.find("&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#39;"), std::string::npos);
  EXPECT_EQ(r.HTML.find("<b>x</b>"), std::string::npos);
}

TEST_F(TemplateTest, Failures) {
  auto unknown = Render(testing::TestSettings(), "nope", "en", "");
  ASSERT_THAT(unknown, ErrorIs(ErrUnknownTemplate));
  EXPECT_THAT(unknown, ErrorMessage("mail: unknown template: \"nope\""));
  // Keys are compared letter for letter, unlike the locale, so a capitalised key is unknown.
  EXPECT_FALSE(Render(testing::TestSettings(), "Device_Added", "en", "").has_value());

  // In order: a number and an object where a string belongs, an array at the top, JSON cut short,
  // and a blank that is not quite empty.
  for (std::string_view params :
       {R"j({"target_name":5})j", R"j({"detail":{}})j", "[1]", "{", " "}) {
    auto r = Render(testing::TestSettings(), "device_added", "en", params);
    ASSERT_FALSE(r.has_value()) << params;
    ASSERT_THAT(r, ErrorIs(ErrInvalidMessage)) << params;
    EXPECT_THAT(r, ErrorMessage(::testing::StartsWith(
                       "mail: invalid message: failed to decode template params: ")));
  }
}

// Every template, both languages, benign and hostile values: html5lib in strict mode finds no
// error, no element or attribute the layout does not have, and only http, https and mailto links.
TEST_F(TemplateTest, HTMLParsesStrictlyAndHoldsNothingBeyondTheLayout) {
  // Each entry tries to leave its place in the page another way: new tags, a closed attribute,
  // script and data links, control characters, entities already written out, and comment or CDATA
  // ends.
  const std::vector<std::string> hostile = {
      R"j({"target_name":"<script>alert(1)</script>","detail":"<img src=x onerror=alert(1)>"})j",
      R"j({"target_name":"\"><a href=\"javascript:alert(1)\">x</a>",)j"
      R"j("location":"' onmouseover='x"})j",
      R"j({"action_url":"javascript:alert(1)","support_mail":"x@y.test?subject=<b>"})j",
      R"j({"action_url":"https://x.test/\"><script>x</script>","detail":"a\r\nb\u0000c\u0007"})j",
      R"j({"action_url":"mailto:\"onclick=x\"@y.test","client_ip":"<1.2.3.4>"})j",
      R"j({"action_url":" data:text/html;base64,PHNjcmlwdD4=","target_name":"&amp;&#0;&lt;"})j",
      R"j({"support_mail":"a\"b@x.test","target_name":"\u0085\u2028\u00a0]]>--><!--"})j",
  };
  const std::vector<std::string_view> keys = {
      "device_added",      "device_revoked",    "node_added",
      "node_removed",      "identity_linked",   "recovery_rotated",
      "cli_token_created", "node_key_expiring", "account_delete_scheduled",
      "account_deleted"};
  // The layout's elements, with the optional detail row shown.
  std::vector<std::string> docs = {MustRender("device_added", "en", R"j({"detail":"d"})j").HTML};
  // Ten keys in two languages, each with no parameters and with the seven hostile sets, give 160
  // documents; with the first one 161, all checked by one run of the parser.
  for (auto key : keys) {
    for (std::string_view loc : {"en", "ko"}) {
      docs.push_back(MustRender(key, loc, "").HTML);
      for (const auto& h : hostile) docs.push_back(MustRender(key, loc, h).HTML);
    }
  }
  auto reports = testing::CheckHTML(docs);
  ASSERT_THAT(reports, IsOk());
  // Reports are matched to documents by position below, so a differing count must end the test
  // here.
  ASSERT_EQ(reports->size(), docs.size());
  const auto& base = (*reports)[0];
  ASSERT_EQ(base.error, "");
  // An entry holds a tag with its attribute names, so an extra attribute on a permitted tag is a
  // new entry and fails just like a new tag.
  std::set<std::string> allowed(base.elements.begin(), base.elements.end());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& rep = (*reports)[i];
    EXPECT_EQ(rep.error, "") << docs[i];
    for (const auto& e : rep.elements) EXPECT_TRUE(allowed.contains(e)) << e << "\n" << docs[i];
    // The layout holds two links. A third would mean that a value had opened an anchor of its own.
    EXPECT_EQ(rep.hrefs.size(), 2u);
    for (const auto& h : rep.hrefs) {
      EXPECT_TRUE(h.starts_with("https:") || h.starts_with("http:") || h.starts_with("mailto:"))
          << h;
    }
  }
}

}  // namespace
}  // namespace brimoth::mail
