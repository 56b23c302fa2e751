#include "src/wire/cbor.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/wire/testing/values.hpp"

namespace brimoth::wire {
namespace {

using namespace testing;

// The examples of RFC 8949 Appendix A that lie inside the subset: each decodes and re-encodes
// to exactly the same bytes.
TEST(Cbor, AppendixAItemsInsideTheSubsetRoundTrip) {
  const char* const items[] = {
      "00",
      "01",
      "0a",
      "17",
      "1818",
      "1819",
      "1864",
      "1903e8",
      "1a000f4240",
      "1b000000e8d4a51000",
      "1bffffffffffffffff",
      "3bffffffffffffffff",
      "20",
      "29",
      "3863",
      "3903e7",
      "f4",
      "f5",
      "f6",
      "40",
      "4401020304",
      "60",
      "6161",
      "6449455446",
      "62225c",
      "62c3bc",
      "63e6b0b4",
      "64f0908591",
      "80",
      "83010203",
      "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819",
      "a0",
      "a26161016162820203",
      "826161a161626163",
      "a56161614161626142616361436164614461656145",
  };
  for (const char* hex : items) {
    auto v = DecodeCBOR(H(hex), MaxPayloadSize);
    ASSERT_THAT(v, IsOk()) << hex;
    auto back = EncodeCBOR(*v, MaxPayloadSize);
    ASSERT_TRUE(back.has_value()) << hex;
    EXPECT_EQ(HexOf(*back), hex);
  }
}

TEST(Cbor, DecodedValuesHaveTheirMeaning) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value max, DecodeCBOR(H("1bffffffffffffffff"), 0));
  EXPECT_THAT(max.GetUnsigned(), ::testing::Pointee(UINT64_MAX));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value neg, DecodeCBOR(H("3903e7"), 0));
  EXPECT_EQ(neg.GetInt64(), -1000);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value min, DecodeCBOR(H("3b7fffffffffffffff"), 0));
  EXPECT_EQ(min.GetInt64(), INT64_MIN);
  // -2^64 is a value of the model but not a signed 64-bit integer.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value low, DecodeCBOR(H("3bffffffffffffffff"), 0));
  EXPECT_EQ(low.GetNegativeArgument(), UINT64_MAX);
  EXPECT_EQ(low.GetInt64(), std::nullopt);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value text, DecodeCBOR(H("64f0908591"), 0));
  EXPECT_THAT(text.GetText(), ::testing::Pointee(std::string("\xf0\x90\x85\x91")));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value m, DecodeCBOR(H("a26161016162820203"), 0));
  ASSERT_NE(m.GetMap(), nullptr);
  EXPECT_THAT(m.GetMap()->Find("b"), ::testing::Pointee(L({U(2), U(3)})));
  EXPECT_EQ(m.GetMap()->Find("c"), nullptr);
}

// Everything else of Appendix A: floats, tags, simple values other than false, true and null,
// indefinite lengths and non-text map keys.
TEST(Cbor, AppendixAItemsOutsideTheSubsetAreRefused) {
  const char* const items[] = {
      // floats
      "f90000",
      "f98000",
      "f93c00",
      "fb3ff199999999999a",
      "f93e00",
      "f97bff",
      "fa47c35000",
      "fa7f7fffff",
      "fb7e37e43c8800759c",
      "f90001",
      "f90400",
      "f9c400",
      "fbc010666666666666",
      "f97c00",
      "f97e00",
      "f9fc00",
      "fa7f800000",
      "fa7fc00000",
      "faff800000",
      "fb7ff0000000000000",
      "fb7ff8000000000000",
      "fbfff0000000000000",
      // simple values
      "f7",
      "f0",
      "f8ff",
      // tags, bignums included
      "c249010000000000000000",
      "c349010000000000000000",
      "c074323031332d30332d32315432303a30343a30305a",
      "c11a514b67b0",
      "c1fb41d452d9ec200000",
      "d74401020304",
      "d818456449455446",
      "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
      // non-text map keys
      "a201020304",
      // indefinite lengths
      "5f42010243030405ff",
      "7f657374726561646d696e67ff",
      "9fff",
      "9f018202039f0405ffff",
      "9f01820203820405ff",
      "83018202039f0405ff",
      "83019f0203ff820405",
      "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
      "bf61610161629f0203ffff",
      "826161bf61626163ff",
      "bf6346756ef563416d7421ff",
  };
  for (const char* hex : items) {
    auto v = DecodeCBOR(H(hex), MaxPayloadSize);
    ASSERT_FALSE(v.has_value()) << hex << " was accepted";
    EXPECT_THAT(v, IsError(ErrInvalidCBOR)) << hex;
  }
}

// RFC 8949 Appendix F.1: not-well-formed items.
TEST(Cbor, AppendixFNotWellFormedItemsAreRefused) {
  const char* const items[] = {
      // end of input in a head
      "18",
      "19",
      "1a",
      "1b",
      "1901",
      "1a0102",
      "1b01020304050607",
      "38",
      "58",
      "78",
      "98",
      "9a01ff00",
      "b8",
      "d8",
      "f8",
      "f900",
      "fa0000",
      "fb000000",
      // definite-length strings with short data
      "41",
      "61",
      "5affffffff00",
      "5bffffffffffffffff010203",
      "7affffffff00",
      "7b7fffffffffffffff010203",
      // definite-length maps and arrays not closed with enough items
      "81",
      "818181818181818181",
      "8200",
      "a1",
      "a20102",
      "a100",
      "a2000000",
      // tag number not followed by tag content
      "c0",
      // indefinite-length strings not closed by a break
      "5f4100",
      "7f6100",
      // indefinite-length maps and arrays not closed by a break
      "9f",
      "9f0102",
      "bf",
      "bf01020102",
      "819f",
      "9f8000",
      "9f9f9f9f9fffffffff",
      "9f819f819f9fffffff",
      // reserved additional information values
      "1c",
      "1d",
      "1e",
      "3c",
      "3d",
      "3e",
      "5c",
      "5d",
      "5e",
      "7c",
      "7d",
      "7e",
      "9c",
      "9d",
      "9e",
      "bc",
      "bd",
      "be",
      "dc",
      "dd",
      "de",
      "fc",
      "fd",
      "fe",
      // reserved two-byte encodings of simple values
      "f800",
      "f801",
      "f818",
      "f81f",
      // indefinite-length string chunks not of the correct type
      "5f00ff",
      "5f21ff",
      "5f6100ff",
      "5f80ff",
      "5fa0ff",
      "5fc000ff",
      "5fe0ff",
      "7f4100ff",
      // indefinite-length string chunks not definite length
      "5f5f4100ffff",
      "7f7f6100ffff",
      // break on its own, or inside definite-length items
      "ff",
      "81ff",
      "8200ff",
      "a1ff",
      "a1ff00",
      "a100ff",
      "a20000ff",
      "9f81ff",
      "9f829f819f9fffffffff",
      // break in a value position of an indefinite-length map
      "bf00ff",
      "bf000000ff",
      // major types 0, 1 and 6 with additional information 31
      "1f",
      "3f",
      "df",
  };
  for (const char* hex : items) {
    auto v = DecodeCBOR(H(hex), 0);
    ASSERT_FALSE(v.has_value()) << hex << " was accepted";
    EXPECT_THAT(v, IsError(ErrInvalidCBOR)) << hex;
  }
}

TEST(Cbor, EveryArgumentWidthMustBeTheShortest) {
  struct Case {
    const char* shortest;
    const char* longer;
  };
  const Case cases[] = {
      {"17", "1817"},           {"18ff", "1900ff"},
      {"19ffff", "1a0000ffff"}, {"1affffffff", "1b00000000ffffffff"},
      {"37", "3817"},           {"4100", "580100"},
      {"6161", "78016161"},     {"8100", "980100"},
      {"a0", "b800"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(DecodeCBOR(H(c.shortest), 0).has_value()) << c.shortest;
    EXPECT_FALSE(DecodeCBOR(H(c.longer), 0).has_value()) << c.longer;
  }
}

TEST(Cbor, MapKeysInEncodedOrder) {
  // A map built in any order is written shorter key first, equal lengths bytewise.
  Map m;
  m.Set("msg", U(1));
  m.Set("t", U(2));
  m.Set("code", U(3));
  m.Set("aaa", U(4));
  m.Set("t", U(5));  // replaces
  EXPECT_EQ(HexOf(Cbor(Value::MapOf(m))),
            "a4"
            "617405"
            "63616161"
            "04"
            "636d7367"
            "01"
            "64636f6465"
            "03");
  // Keys whose heads differ in width: 23 bytes before 24.
  const std::string k23(23, 'z'), k24(24, 'a');
  Bytes ok = Cbor(M({{k24, U(0)}, {k23, U(0)}}));
  EXPECT_EQ(ok[1], 0x77);
  EXPECT_TRUE(DecodeCBOR(ok, 0).has_value());
  // Equal keys in a different order, and a prefix after the longer key, are refused.
  EXPECT_FALSE(DecodeCBOR(H("a2 6162 00 6161 00"), 0).has_value());
  EXPECT_FALSE(DecodeCBOR(H("a2 626161 00 6161 00"), 0).has_value());
  EXPECT_FALSE(DecodeCBOR(H("a2 6161 00 6161 00"), 0).has_value());
}

Value Nested(int arrays) {
  Value v = U(0);
  for (int i = 0; i < arrays; ++i) v = Value::List(Array{v});
  return v;
}

TEST(Cbor, NestingStopsAtThirtyTwoContainers) {
  Bytes at_limit(32, 0x81);
  at_limit.push_back(0x00);
  EXPECT_TRUE(DecodeCBOR(at_limit, 0).has_value());
  EXPECT_TRUE(EncodeCBOR(Nested(32), 0).has_value());

  Bytes over(33, 0x81);
  over.push_back(0x00);
  EXPECT_THAT(DecodeCBOR(over, 0), IsError(ErrInvalidCBOR));
  auto enc = EncodeCBOR(Nested(33), 0);
  ASSERT_THAT(enc, ErrorIs(ErrUnsupportedValue));

  // Maps count the same; the scalar at depth 32 is not a container.
  Bytes maps;
  for (int i = 0; i < 32; ++i) maps.insert(maps.end(), {0xa1, 0x61, 0x6b});
  maps.push_back(0xf6);
  EXPECT_TRUE(DecodeCBOR(maps, 0).has_value());
  maps.back() = 0x80;  // a 33rd container
  EXPECT_FALSE(DecodeCBOR(maps, 0).has_value());
}

TEST(Cbor, SizeLimitOnBothSides) {
  // A byte string of 69994 bytes has a 5-byte head: 69999 bytes in all.
  const Value fits = B(Bytes(MaxPayloadSize - 5));
  const Value over = B(Bytes(MaxPayloadSize - 4));
  auto a = EncodeCBOR(fits, MaxPayloadSize);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), MaxPayloadSize);
  EXPECT_TRUE(DecodeCBOR(*a, MaxPayloadSize).has_value());

  auto b = EncodeCBOR(over, MaxPayloadSize);
  ASSERT_THAT(b, IsError(ErrMessageTooLarge));
  Bytes big = Cbor(over);
  EXPECT_THAT(DecodeCBOR(big, MaxPayloadSize), IsError(ErrMessageTooLarge));
  // No limit.
  EXPECT_TRUE(DecodeCBOR(big, 0).has_value());
  EXPECT_TRUE(DecodeCBOR(big, -1).has_value());
  // The limit is tested before the content: oversized garbage is too large, not invalid.
  EXPECT_THAT(DecodeCBOR(Bytes(MaxPayloadSize + 1, 0xff), MaxPayloadSize),
              IsError(ErrMessageTooLarge));
}

TEST(Cbor, InvalidUtf8IsRefusedBothWays) {
  const char* const bad[] = {"ff", "c0af", "e08080", "eda080", "f4908080", "c3", "80"};
  for (const char* hex : bad) {
    Bytes raw = H(hex);
    std::string text(raw.begin(), raw.end());
    EXPECT_FALSE(ValidUTF8(text)) << hex;
    Bytes item = H(std::string("6") + std::to_string(raw.size()) + hex);
    EXPECT_THAT(DecodeCBOR(item, 0), IsError(ErrInvalidCBOR)) << hex;
    for (const Value& v : {T(text), M({{text, U(1)}}), L({M({{"k", T(text)}})})}) {
      auto e = EncodeCBOR(v, 0);
      ASSERT_FALSE(e.has_value()) << hex;
      ASSERT_THAT(e, ErrorIs(ErrUnsupportedValue));
      EXPECT_THAT(e, ErrorMessage("encode CBOR: wire: unsupported CBOR value"));
    }
  }
  EXPECT_TRUE(ValidUTF8("plain ascii, long enough for the word loop \xc3\xbc \xf4\x8f\xbf\xbf"));
}

TEST(Cbor, EmptyContainersEncode) {
  EXPECT_EQ(HexOf(Cbor(M({{"l", L({})}, {"b", B({})}, {"m", M({})}}))),
            "a3"
            "6162"
            "40"
            "616c"
            "80"
            "616d"
            "a0");
  EXPECT_EQ(HexOf(Cbor(Value::Null())), "f6");
  EXPECT_EQ(HexOf(Cbor(I(INT64_MIN))), "3b7fffffffffffffff");
}

}  // namespace
}  // namespace brimoth::wire
