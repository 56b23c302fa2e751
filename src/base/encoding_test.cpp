/*
 * Checks the codecs against fixed vectors and, for base64url, against an exhaustive model: the
 * texts the encoder can produce are the texts the decoder must accept. Encoding and decoding run
 * on the same inputs, so a change to one side alone shows up.
 */
#include "src/base/encoding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brimoth::enc {
namespace {

TEST(Encoding, RFC4648Vectors) {
  struct Case {
    std::string in, b64, b32, hex;
  };
  // Lengths 0 to 6 reach every remainder of a 3-byte base64 group and of a 5-byte base32 group, so
  // each kind of short tail is covered.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg", "my", "66"},
      {"fo", "Zm8", "mzxq", "666f"},
      {"foo", "Zm9v", "mzxw6", "666f6f"},
      {"foob", "Zm9vYg", "mzxw6yq", "666f6f62"},
      {"fooba", "Zm9vYmE", "mzxw6ytb", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "mzxw6ytboi", "666f6f626172"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URL(AsBytes(c.in)), c.b64) << c.in;
    EXPECT_EQ(Base32Lower(AsBytes(c.in)), c.b32) << c.in;
    EXPECT_EQ(Hex(AsBytes(c.in)), c.hex) << c.in;
    EXPECT_EQ(DecodeBase64URL(c.b64), ToBytes(c.in)) << c.in;
    EXPECT_EQ(DecodeHex(c.hex), ToBytes(c.in)) << c.in;
  }
  EXPECT_EQ(Base64Std(AsBytes("fo")), "Zm8=");
  EXPECT_EQ(DecodeBase64Std("Zm8="), ToBytes("fo"));
}

TEST(Encoding, Base64URLIsStrict) {
  // The bits split as 111110 111111 1111(00), which is 62, 63 and 60: both url-safe characters,
  // then "8".
  const Bytes all{0xfb, 0xff};
  EXPECT_EQ(Base64URL(all), "-_8");
  // "-_9" differs from "-_8" only in an unused trailing bit; "Z" and "Zm9vY" end in a lone
  // character, whose six bits cannot fill a byte.
  for (std::string bad : {"-_8=", "+/8", "-_9", "Zm9v\nYg", "Z", "Zm9vY", " Zg"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).has_value()) << bad;
  }
}

// The decoder must accept a text exactly when some byte string encodes to it: every text of up
// to three characters (from the alphabet and a few others) against every encoding of up to
// two bytes.
TEST(Encoding, Base64URLAcceptsExactlyTheCanonicalSpellings) {
  std::set<std::string> encodings{""};
  for (int a = 0; a < 256; ++a) {
    encodings.insert(Base64URL(Bytes{static_cast<std::uint8_t>(a)}));
    for (int b = 0; b < 256; ++b) {
      encodings.insert(
          Base64URL(Bytes{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)}));
    }
  }
  const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ \n";
  auto check = [&](const std::string& text) {
    auto raw = DecodeBase64URL(text);
    // A failed ASSERT leaves only this lambda, so the loops below go on to the next text.
    ASSERT_EQ(raw.has_value(), encodings.contains(text)) << text;
    if (raw) {
      ASSERT_EQ(Base64URL(*raw), text);
    }
  };
  check("");
  for (char a : chars) {
    check({a});
    for (char b : chars) {
      check({a, b});
      for (char c : chars) check({a, b, c});
    }
  }
}

TEST(Encoding, Crockford) {
  Bytes zero(16, 0);
  EXPECT_EQ(Crockford32(zero), std::string(26, '0'));
  Bytes ones(16, 0xff);
  // 128 bits need 26 groups, 130 bits, so two zero bits lead: the first group is 00111, "7", and
  // the other 25 are 11111, "Z".
  EXPECT_EQ(Crockford32(ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(Encoding, HexRejectsOddAndForeign) {
  EXPECT_FALSE(DecodeHex("abc").has_value());
  EXPECT_FALSE(DecodeHex("zz").has_value());
  EXPECT_EQ(DecodeHex("ABff"), (Bytes{0xab, 0xff}));
}

}  // namespace
}  // namespace brimoth::enc
