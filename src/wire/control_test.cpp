/*
 * Exercises the control message codec in both directions. EveryKind supplies a valid record for
 * each variant alternative, and two tests walk that list, one for round trips and one for the
 * order of the map keys. The other tests feed the encoder malformed records to pin which error it
 * answers, or feed the decoder hand-built CBOR maps to pin what it accepts. The tests share no
 * mutable state, so their order does not matter.
 */
#include "src/wire/control.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/wire/testing/values.hpp"

namespace brimoth::wire {
namespace {

using namespace testing;

// The parentheses pick the count-and-value constructor; braces would ask for a list of elements
// instead, as in Bytes{1, 2, 3}.
Bytes Fill(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// One well-formed message of every kind.
std::vector<ControlMessage> EveryKind() {
  // The order follows the alternatives of ControlMessage, and KeysStandInWireOrder pairs its rows
  // with this list by position, so a new kind needs an entry at the same place in both. Byte
  // fields within one record have different fill values, so swapped fields would show. The empty
  // texts, the 5-byte Head and the 3-byte SID of SessionClosedMessage are deliberate: they are
  // valid as they stand.
  return {
      ChallengeMessage{Fill(32, 1), 1700000000123, {1}},
      NodeAuthMessage{"n_abc", 1700000000456, Fill(32, 2), 1, "1.2.3", Fill(64, 3)},
      AuthOKMessage{1700000000789, "1.3.0", "", "", Fill(32, 4), {"relay.example:443", "b"}},
      AuthFailMessage{"key_expired"},
      StatusMessage{"1.2.3", -250, true, false},
      NoticeMessage{"update_available"},
      TrustHeadMessage{42, Fill(5, 5), 1700000000000},
      TrustFetchMessage{7},
      TrustAppendMessage{{R"({"seq":1})", R"({"seq":2})"}},
      SessionOpenMessage{Fill(16, 6), ""},
      SessionClosedMessage{Fill(3, 7), ""},
  };
}

TEST(Control, EveryKindRoundTripsInCanonicalForm) {
  for (const auto& msg : EveryKind()) {
    // On a failure msg.index() names the kind by its position in the variant, since the record
    // itself is not printed.
    auto bytes = EncodeControlMessage(msg);
    ASSERT_THAT(bytes, IsOk()) << msg.index();
    // What is written is canonical and carries "t" first.
    ASSERT_TRUE(ValidateDeterministicCBOR(*bytes).has_value());
    // Byte 0 is the map head, which takes a single byte for fewer than 24 members. Byte 1 is then
    // the head of a one-character text, 0x60 + 1, and byte 2 that character.
    EXPECT_EQ((*bytes)[1], 0x61);
    EXPECT_EQ((*bytes)[2], 't');
    auto back = DecodeControlMessage(*bytes);
    ASSERT_THAT(back, IsOk()) << msg.index();
    // Compares the variants, so the alternative must match as well as its fields.
    EXPECT_EQ(*back, msg);
  }
}

// Deterministic order puts the key with the smaller encoded bytes first. A key's length is in its
// head byte, so shorter keys lead and only equal lengths fall back to the alphabet: "nonce" and
// "proto" have 5 letters each and stand before "server_time" with 11.
TEST(Control, KeysStandInWireOrder) {
  // The member order of each kind as the node agent writes and expects it.
  const std::vector<std::vector<std::string>> want = {
      {"t", "nonce", "proto", "server_time"},
      {"t", "ts", "sig", "nonce", "proto", "node_id", "version"},
      {"t", "trust_head", "min_version", "server_time", "warn_version", "central_addrs",
       "latest_version"},
      {"t", "code"},
      {"t", "forked", "version", "restricted", "clock_skew_ms"},
      {"t", "kind"},
      {"t", "at", "seq", "head"},
      {"t", "from_seq"},
      {"t", "entries"},
      {"t", "sid", "device_id"},
      {"t", "sid", "code"},
  };
  auto all = EveryKind();
  // Must stop the test on a mismatch, because want[i] below is indexed by the positions of `all`.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes encoded, EncodeControlMessage(all[i]));
    // Reads the map generically rather than through DecodeControlMessage, whose records no longer
    // show the order of the members.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Value v, DecodeCBOR(encoded, 0));
    ASSERT_NE(v.GetMap(), nullptr) << i;
    std::vector<std::string> keys;
    for (const auto& m : *v.GetMap()) keys.push_back(m.key);
    EXPECT_EQ(keys, want[i]) << i;
  }
}

// Records with two faults pin the order of the checks, which differs by kind: auth judges the
// protocol version before the nonce, while challenge judges the nonce before the offered versions.
// The wrong lengths of TrustHead in auth_ok and SID in session_open answer ErrInvalidCBOR, unlike
// those of the nonces and the signature, which answer ErrUnsupportedValue.
TEST(Control, EncodingRefusesMalformedRecords) {
  struct Case {
    const char* name;
    ControlMessage msg;
    // Points at the shared error value, so the table names which error is expected without a copy
    // of it.
    const Error* want;
  };
  const Case cases[] = {
      {"auth proto 2, short nonce", NodeAuthMessage{"n", 1, Fill(31, 0), 2, "", Fill(64, 0)},
       &ErrUnsupportedProtocol},
      {"auth short nonce", NodeAuthMessage{"n", 1, Fill(31, 0), 1, "", Fill(64, 0)},
       &ErrUnsupportedValue},
      {"auth short sig", NodeAuthMessage{"n", 1, Fill(32, 0), 1, "", Fill(63, 0)},
       &ErrUnsupportedValue},
      {"auth_ok short head", AuthOKMessage{1, "", "", "", Fill(31, 0), {}}, &ErrInvalidCBOR},
      {"auth_fail closed", AuthFailMessage{"closed"}, &ErrUnsupportedValue},
      {"notice empty", NoticeMessage{""}, &ErrUnsupportedValue},
      {"challenge short nonce, no 1", ChallengeMessage{Fill(31, 0), 1, {2}}, &ErrUnsupportedValue},
      {"challenge no 1", ChallengeMessage{Fill(32, 0), 1, {2}}, &ErrUnsupportedProtocol},
      {"challenge empty proto", ChallengeMessage{Fill(32, 0), 1, {}}, &ErrUnsupportedProtocol},
      {"session_open sid 15", SessionOpenMessage{Fill(15, 0), ""}, &ErrInvalidCBOR},
  };
  for (const auto& c : cases) {
    auto got = EncodeControlMessage(c.msg);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Record checks answer the error value itself, unwrapped.
    EXPECT_THAT(got, IsError(*c.want)) << c.name;
  }
}

TEST(Control, EncodingPassesCodecErrorsOn) {
  // The byte 0xff never occurs in UTF-8, so the record passes its own checks and the text is
  // refused by the CBOR encoder. That error arrives wrapped with a prefix, hence ErrorIs and the
  // full message here instead of IsError.
  auto bad_text = EncodeControlMessage(StatusMessage{"\xff", 0, false, false});
  ASSERT_THAT(bad_text, ErrorIs(ErrUnsupportedValue));
  EXPECT_THAT(bad_text, ErrorMessage("encode CBOR: wire: unsupported CBOR value"));

  // A batch of entries whose CBOR exceeds the payload bound.
  TrustAppendMessage big{{std::string(40000, 'a'), std::string(30000, 'b')}};
  // The two entries alone hold 40000 + 30000 = 70000 bytes, one above MaxPayloadSize, before a
  // single CBOR head is counted. This error comes back unwrapped.
  auto too_large = EncodeControlMessage(big);
  ASSERT_THAT(too_large, IsError(ErrMessageTooLarge));
}

TEST(Control, DecodingKeepsValuesAndIgnoresExtraMembers) {
  // A negative skew travels as a CBOR negative integer, -1 - n, so -250 is carried as 249. The
  // member "x" belongs to no field and must not disturb the others.
  auto skew = DecodeControlMessage(Cbor(M({{"t", T("status")},
                                           {"version", T("v")},
                                           {"clock_skew_ms", I(-250)},
                                           {"restricted", Value::Bool(false)},
                                           {"forked", Value::Bool(false)},
                                           {"x", U(1)}})));
  ASSERT_TRUE(skew.has_value());
  EXPECT_EQ(std::get<StatusMessage>(*skew).ClockSkewMS, -250);

  // INT64_MIN is the lowest value the field can hold; it is carried as 2^63 - 1, so a decoder that
  // negated the value before subtracting would still have to avoid overflow.
  auto max_skew = DecodeControlMessage(Cbor(M({{"t", T("status")},
                                               {"version", T("v")},
                                               {"clock_skew_ms", I(INT64_MIN)},
                                               {"restricted", Value::Bool(true)},
                                               {"forked", Value::Bool(true)}})));
  ASSERT_TRUE(max_skew.has_value());
  EXPECT_EQ(std::get<StatusMessage>(*max_skew).ClockSkewMS, INT64_MIN);

  // An empty list is a valid value, unlike a missing "entries" member.
  auto empty = DecodeControlMessage(Cbor(M({{"t", T("trust_append")}, {"entries", L({})}})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<TrustAppendMessage>(*empty).Entries.empty());

  // In wire order "x" falls between "t" and "from_seq", and the ten-letter key comes last, so
  // unknown members are met both between and after the known ones.
  auto fetch = DecodeControlMessage(
      Cbor(M({{"t", T("trust_fetch")}, {"from_seq", U(9)}, {"x", U(1)}, {"zzzzzzzzzz", L({})}})));
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(*fetch, ControlMessage(TrustFetchMessage{9}));

  // A member of the right name but of another CBOR type refuses the whole message.
  auto wrong = DecodeControlMessage(
      Cbor(M({{"t", T("session_closed")}, {"sid", T("abc")}, {"code", T("")}})));
  EXPECT_THAT(wrong, IsError(ErrInvalidCBOR));
  // The integer 1 is not taken for true: flags must be CBOR booleans.
  auto flag = DecodeControlMessage(Cbor(M({{"t", T("status")},
                                           {"version", T("v")},
                                           {"clock_skew_ms", I(0)},
                                           {"restricted", U(1)},
                                           {"forked", Value::Bool(false)}})));
  EXPECT_THAT(flag, IsError(ErrInvalidCBOR));
}

}  // namespace
}  // namespace brimoth::wire
