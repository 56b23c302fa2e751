/*
 * Checks the shape, time encoding and ordering of the identifiers. The tests use fixed times, so
 * the leading characters can be compared exactly, while the random tail is checked only by its
 * alphabet and by not repeating.
 */
#include "src/central/auth/id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

TEST(NewID, PrefixThenTwentySixCrockfordCharacters) {
  for (std::string_view prefix : {"u_", "idn_", "w_", ""}) {
    std::string id = NewID(prefix, FromUnixMillis(1'700'000'000'123));
    ASSERT_EQ(id.size(), prefix.size() + 26) << id;
    EXPECT_EQ(id.substr(0, prefix.size()), prefix);
    std::string body = id.substr(prefix.size());
    EXPECT_EQ(body.find_first_not_of(kAlphabet), std::string::npos) << id;
    // 26 characters carry 130 bits for 128, so the first holds two zero bits and three of data: at
    // most 7.
    EXPECT_LE(body[0], '7') << id;
  }
}

TEST(NewID, TimeIsTheLeadingFortyEightBits) {
  // Two zero bits and the 48 time bits make exactly the first ten characters.
  EXPECT_EQ(NewID("", FromUnixMillis((std::int64_t{1} << 40) - 1)).substr(0, 10), "00ZZZZZZZZ");
  EXPECT_EQ(NewID("", FromUnixMillis(0)).substr(0, 10), "0000000000");
  EXPECT_EQ(NewID("", FromUnixMillis(1)).substr(0, 10), "0000000001");
  // A character holds five bits, so 32 ms carries into the ninth.
  EXPECT_EQ(NewID("", FromUnixMillis(32)).substr(0, 10), "0000000010");
}

TEST(NewID, LaterMillisecondsSortAfterEarlierOnesAndRandomPartsDiffer) {
  Time t = FromUnixMillis(1'700'000'000'000);
  std::string prev = NewID("w_", t);
  std::set<std::string> seen{prev};
  for (int i = 1; i <= 200; ++i) {
    std::string next = NewID("w_", t + std::chrono::milliseconds(i));
    EXPECT_LT(prev, next);
    seen.insert(next);
    seen.insert(NewID("w_", t));
    prev = next;
  }
  // One identifier before the loop and two a round: 1 + 2 * 200.
  EXPECT_EQ(seen.size(), 401u);
}

}  // namespace
}  // namespace brimoth::auth
