/*
 * Checks the fixed shapes of codes, identifiers and secrets, and that normalising leads typed
 * variants back to the generated form. The random functions are tested by length, pattern and
 * hash, since their values cannot be foreseen.
 */
#include "src/central/usercode/usercode.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "src/base/encoding.hpp"

namespace brimoth::usercode {
namespace {

TEST(NormalizeUserCodeTest, Table) {
  struct Case {
    const char* typed;
    const char* want;
  };
  // The no-break space stands in a literal of its own because a hex escape takes in every hex
  // digit after it, and "abcd" would be read as part of it.
  const Case cases[] = {
      {"  abcd efgh  ", "ABCD-EFGH"},
      {"abcd-efgh", "ABCD-EFGH"},
      {"ABCDEFGH", "ABCD-EFGH"},
      {"ab-cd-ef-gh", "ABCD-EFGH"},
      {"\t\nabcd-efgh\r\n", "ABCD-EFGH"},
      {"\xC2\xA0"
       "abcd-efgh"
       "\xE3\x80\x80",
       "ABCD-EFGH"},                 // no-break and ideographic spaces
      {"ABCDEFG", "ABCDEFG"},        // 7: unchanged
      {"ABCD-EFGHJ", "ABCDEFGHJ"},   // 9 once the hyphen is gone
      {"abcd\tefgh", "ABCD\tEFGH"},  // an inner tab stays: 9 bytes
      {"", ""},
      {"----", ""},
      {"aeio-u011", "AEIO-U011"},  // outside the alphabet: normalised, matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(NormalizeUserCode(c.typed), c.want);
  }
}

TEST(GenerateUserCodeTest, FormAndAlphabet) {
  const std::regex form("^[BCDFGHJKLMNPQRSTVWXZ2-9]{4}-[BCDFGHJKLMNPQRSTVWXZ2-9]{4}$");
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    std::string code = GenerateUserCode();
    ASSERT_EQ(code.size(), kUserCodeLength);
    ASSERT_EQ(code[4], '-');
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    // A generated code must come through normalising unchanged, or a lookup under the normalised
    // form would miss it.
    EXPECT_EQ(NormalizeUserCode(code), code);
    for (char c : code) seen.insert(c);
    codes.insert(code);
  }
  // 16,000 draws reach every one of the 28 characters (and "-").
  EXPECT_EQ(seen.size(), kUserCodeAlphabet.size() + 1);
  // With 28^8, about 378 thousand million, possible codes, even one repeat in 2000 draws is very
  // unlikely, so the limit leaves ample room.
  EXPECT_GT(codes.size(), 1990u);
}

TEST(RandomIDTest, PrefixAndHexDigits) {
  const std::regex req("^cli_req_[0-9a-f]{24}$");
  const std::regex tok("^tok_[0-9a-f]{24}$");
  std::string a = randomID("cli_req_", 12);
  // 8 characters of prefix and 24 hex digits for 12 bytes.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::regex_match(a, req)) << a;
  std::string b = randomID("tok_", 12);
  EXPECT_EQ(b.size(), 28u);
  EXPECT_TRUE(std::regex_match(b, tok)) << b;
  EXPECT_NE(randomID("tok_", 12), b);
}

TEST(RandomSecretTest, PollSecretHashesItsText) {
  IssuedSecret s = randomPollSecret();
  ASSERT_EQ(s.text.size(), kPollSecretLength);
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters; decoding shows that
  // none of the bytes is lost.
  auto raw = enc::DecodeBase64URL(s.text);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(s.hash, crypto::Sha256(s.text));
  EXPECT_NE(randomPollSecret().text, s.text);
}

TEST(RandomSecretTest, TokenHashCoversThePrefix) {
  IssuedSecret t = randomToken();
  ASSERT_EQ(t.text.size(), 54u);
  ASSERT_TRUE(t.text.starts_with(TokenPrefix));
  std::string_view body = std::string_view(t.text).substr(TokenPrefix.size());
  auto raw = enc::DecodeBase64URL(body);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(t.hash, crypto::Sha256(t.text));
  // Hashing the part after the prefix gives another digest, so a lookup has to hash the whole
  // token.
  EXPECT_NE(t.hash, crypto::Sha256(body));
}

}  // namespace
}  // namespace brimoth::usercode
