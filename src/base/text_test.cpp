#include "src/base/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brimoth
