/*
 * Checks both text rules with lists of accepted and refused strings. The lists overlap on purpose:
 * U+202E may be stored but not shown, so the second rule is stricter than the first.
 */
#include "src/central/api/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimoth::api {
namespace {

using namespace std::string_literals;

// The s suffix matters for the entries with a NUL: it keeps the literal's full length, where a
// plain C string would end at the NUL and "\0BCDEFGH" would turn into the accepted empty string.
TEST(StorableText, RefusesNulAndEveryMalformedSequence) {
  for (const std::string& ok : {""s, "abc"s, "\u00E9\u4E2D\U0001F600"s, "\u202E"s}) {
    EXPECT_TRUE(StorableText(ok)) << ok;
  }
  // The overlong U+0000 contains no zero byte, so the search for NUL does not find it and the
  // UTF-8 check has to. F4 90 80 80 would decode to U+110000, the first value past the range.
  for (const std::string& bad : {
           "\0BCDEFGH"s, "a\0"s,
           "\xFF\xFE\xFD\xFC"s,  // never UTF-8
           "\xC0\x80"s,          // overlong U+0000
           "\xE0\x80\xAF"s,      // overlong "/"
           "\xED\xA0\x80"s,      // a surrogate
           "\xF4\x90\x80\x80"s,  // past U+10FFFF
           "\xE2\x82"s,          // cut short
           "\x80"s,              // a lone continuation byte
       }) {
    // PrintToString escapes the bytes, so a failure message stays readable for strings that are
    // not valid text.
    EXPECT_FALSE(StorableText(bad)) << testing::PrintToString(bad);
  }
}

TEST(ShowableName, RefusesHiddenCharactersAndLength) {
  // These sit at the edges of the rule: U+2027 comes right before the refused U+2028, and 255
  // bytes is exactly the limit. Arabic letters pass because right-to-left script is not itself
  // hidden; only the invisible marks that steer direction are refused.
  for (const std::string& ok : {""s, "build-01.example"s, "Jo\u00E3o's PC"s, "\u2027x"s,
                                "\uC11C\uBC84 \u0633\u0631\u0648\u0631"s, std::string(255, 'h')}) {
    EXPECT_TRUE(ShowableName(ok, kMaxShownTextBytes)) << ok;
  }
  // Controls, bidirectional overrides and isolates, direction marks, separators, invisible
  // characters, text that is not storable, and one byte too many.
  for (const std::string& bad : {"host\a"s,
                                 "a\tb"s,
                                 "a\x7F"s,
                                 "a\u0085"s,
                                 "a\u009F"s,
                                 "a\u202A"s,
                                 "a\u202B"s,
                                 "a\u202C"s,
                                 "a\u202D"s,
                                 "evil\u202Etxt.exe"s,
                                 "a\u2066"s,
                                 "a\u2067"s,
                                 "a\u2068"s,
                                 "a\u2069"s,
                                 "a\u200Eb"s,
                                 "a\u200Fb"s,
                                 "a\u061Cb"s,
                                 "a\u2028b"s,
                                 "a\u2029b"s,
                                 "a\u200Bb"s,
                                 "a\u200Cb"s,
                                 "a\u200Db"s,
                                 "a\u2060b"s,
                                 "\uFEFFa"s,
                                 "pay\u00ADpal"s,
                                 "a\0b"s,
                                 "\xC0\x80"s,
                                 "\xFF"s,
                                 std::string(256, 'h'),
                                 "a\u2065"s,
                                 "a\u206A"s,
                                 "h\u3164st"s,
                                 "h\U000E0041"s}) {
    // Only the string of 256 letters is over the limit, so the others must be refused for what
    // they contain.
    EXPECT_FALSE(ShowableName(bad, kMaxShownTextBytes)) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace brimoth::api
