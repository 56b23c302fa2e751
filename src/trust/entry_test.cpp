/*
 * Exercises entry parsing, body decoding, hashing, the exact time form and the public key check,
 * mostly by comparing accepted and refused inputs. Many of the cases start from one signed genesis
 * text and change a single spot by string replacement, so an outcome can be traced to that edit.
 * The edited texts are not signed again, which works because parsing and hashing look at shape and
 * not at whether the signature verifies. Refusals are matched by code as well as by failure, since
 * callers tell errors apart by code.
 */
#include "src/trust/entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/internal/canonical_json.hpp"
#include "src/trust/testing/builder.hpp"

namespace brimoth::trust {
namespace {

using testing::ChainBuilder;
using testing::T0;
using testing::TestKey;

// A signed genesis entry to vary.
std::string GenesisText() {
  // The genesis is built and signed on the first call and then shared, so tests that compare an
  // edited text with the plain one start from identical bytes. Key 1 is the root device and key 2
  // the recovery key, which later expectations rely on.
  static const std::string text = [] {
    ChainBuilder b("w_TEST", T0());
    return b.Genesis(TestKey::FromNumber(1), TestKey::FromNumber(2));
  }();
  return text;
}

// Replaces the first occurrence of `from` in `text`.
std::string Edit(std::string text, std::string_view from, std::string_view to) {
  // A pattern that is not found fails the test but leaves the text unchanged. Without that check,
  // a row expecting acceptance would pass on the unedited genesis and prove nothing. The search
  // takes the first match, so a pattern of "{" means the brace that opens the whole entry.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Code, CarriedInErrorAndComparedByValue) {
  // The code must still be found after a caller has wrapped the error with its own context,
  // because IsCode is asked about errors that have passed through other layers.
  Error err = Error::Wrap("store: append", Err(kFork));
  ASSERT_NE(err.As<Code>(), nullptr);
  EXPECT_EQ(*err.As<Code>(), kFork);
  EXPECT_TRUE(IsCode(err, kFork));
  EXPECT_FALSE(IsCode(err, kJSON));
  // An error that carries no Code at all answers false for any code asked about.
  EXPECT_FALSE(IsCode(Error::New("other"), kFork));
  EXPECT_EQ(Err(kSignature).Message(), "trust_signature");
  EXPECT_EQ(kCooldownUntil.MsgKey(), "trust.trust_cooldown_until");
  // Pins the size of the list, so adding or removing a code has to be a deliberate change here
  // too.
  EXPECT_EQ(std::size(kAllCodes), 24u);
}

TEST(Parse, ReadsEveryMember) {
  auto e = Parse(GenesisText());
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->V, 1);
  EXPECT_EQ(e->WS, "w_TEST");
  EXPECT_EQ(e->Seq, 0);
  EXPECT_FALSE(e->Prev.has_value());
  EXPECT_EQ(e->TS, "2024-06-01T00:00:00Z");
  EXPECT_EQ(e->Kind, "genesis");
  EXPECT_EQ(e->Signer.Type, "device");
  EXPECT_EQ(e->Signer.ID, TestKey::FromNumber(1).DeviceID());
  // A 64-byte signature is 512 bits; at 6 bits a character, unpadded base64url needs 86
  // characters.
  EXPECT_EQ(e->Sig.size(), 86u);
  auto b = ParseBody(*e);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Root.ID, TestKey::FromNumber(1).DeviceID());
  EXPECT_EQ(b->Root.Name, "root");
  EXPECT_EQ(b->RecoveryPub, TestKey::FromNumber(2).Public());
}

// Each row is one text and whether Parse takes it. Renaming a required member, as in "sig" to
// "nosig", tests absence: the old value stays behind as an extra member, which is legal, so the
// missing name is the reason for refusal.
TEST(Parse, ShapeAndTypeTable) {
  const std::string g = GenesisText();
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Values such as "ts":"t" and "prev":"p" have the right JSON type but no real meaning. Rows
  // built on them still parse, which shows that Parse leaves times, ids and keys to later checks.
  // The text is left open for with_body to add the kind, the body and the closing brace.
  const std::string body_prefix = R"({"v":1,"ws":"w","seq":1,"prev":"p","ts":"t",)"
                                  R"("signer":{"type":"device","id":"d"},"sig":"s",)";
  // The body is pasted in as raw JSON, so a row can supply an array, a string or an incomplete
  // object as easily as a valid one.
  auto with_body = [&](std::string kind, std::string body) {
    return body_prefix + "\"kind\":\"" + kind + "\",\"body\":" + body + "}";
  };
  const std::string dev = R"({"id":"d","ed25519":"k","name":"","platform":"p","added_at":"t"})";
  const std::string node =
      R"({"id":"n","ed25519":"k","x25519":"x","hostname":"h","machine_hash":"m"})";
  // Integers are judged by how they are written: 0.0 is refused for "seq" although it equals 0,
  // and 9007199254740992, which is 2^53, is refused for "v" as one past the largest integer that a
  // JSON double holds without ambiguity. Extra members are accepted at the top level, in the
  // signer and in a device record, but a repeated name is refused.
  const Case cases[] = {
      {"extra top-level member", Edit(g, "{", R"({"zz":[1,{"a":null}],)"), true},
      {"member name in capitals", Edit(g, "\"v\":", "\"V\":"), false},
      {"member name escaped", Edit(g, "\"kind\":", "\"\\u006bind\":"), true},
      {"sig a number", Edit(g, "\"sig\":\"", "\"sig\":1,\"x\":\""), false},
      {"sig missing", Edit(g, "\"sig\":", "\"nosig\":"), false},
      {"prev missing", Edit(g, "\"prev\":", "\"nprev\":"), false},
      {"prev a number", Edit(g, "\"prev\":null", "\"prev\":7"), false},
      {"seq 1.0", Edit(g, "\"seq\":0", "\"seq\":0.0"), false},
      {"seq a string", Edit(g, "\"seq\":0", "\"seq\":\"0\""), false},
      {"v huge", Edit(g, "\"v\":1", "\"v\":9007199254740992"), false},
      {"duplicate member", Edit(g, "{", R"({"ws":"x",)"), false},
      {"signer third member", Edit(g, "\"signer\":{", "\"signer\":{\"extra\":true,"), true},
      {"signer without id", Edit(g, "\"id\":\"d_", "\"xid\":\"d_"), false},
      {"body an array", Edit(g, "\"body\":{", "\"body\":[{"), false},
      {"not an object", "[1]", false},
      {"not JSON", "{\"v\":", false},
      {"add_node ok",
       with_body("add_node", R"({"node":)" + node +
                                 R"(,"replaces":null,"default_user":"u","key_expires_at":null})"),
       true},
      {"add_node without default_user",
       with_body("add_node", R"({"node":)" + node + R"(,"replaces":null,"key_expires_at":null})"),
       false},
      {"add_node replaces false",
       with_body("add_node", R"({"node":)" + node +
                                 R"(,"replaces":false,"default_user":"u","key_expires_at":null})"),
       false},
      {"set_node only node_id", with_body("set_node", R"({"node_id":"n"})"), true},
      {"set_node expiry a number", with_body("set_node", R"({"node_id":"n","key_expires_at":5})"),
       false},
      {"set_approver approver string",
       with_body("set_approver", R"({"node_id":"n","approver":"true"})"), false},
      {"set_approver approver number", with_body("set_approver", R"({"node_id":"n","approver":1})"),
       false},
      {"device without platform",
       with_body("add_device", R"({"device":{"id":"d","ed25519":"k","name":"",)"
                               R"("added_at":"t"},"via":"device","cooldown_until":null})"),
       false},
      {"device with extra member",
       with_body("add_device", R"({"device":)" + Edit(dev, "{", R"({"color":"red",)") +
                                   R"(,"via":"device","cooldown_until":null})"),
       true},
      {"revoke_device ok", with_body("revoke_device", R"({"device_id":"d","reason":""})"), true},
      {"remove_node without node_id", with_body("remove_node", R"({})"), false},
      {"rotate_recovery key a number", with_body("rotate_recovery", R"({"recovery_pub":1})"),
       false},
      {"unknown kind any object", with_body("root_terminal", "{}"), true},
      {"unknown kind a string body", with_body("root_terminal", "\"x\""), false},
  };
  for (const Case& c : cases) {
    auto e = Parse(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.name << ": " << c.text;
    // A refused row must also carry kJSON, so a refusal for some other reason does not count as a
    // pass.
    if (!e) {
      EXPECT_THAT(e, HasCode(kJSON)) << c.name;
    }
  }
}

TEST(ParseBody, FieldsShowOptionalMembers) {
  // Kind and Body are enough for ParseBody here; the other members keep their defaults.
  Entry e;
  e.Kind = "set_node";
  e.Body = R"({"node_id":"n"})";
  auto b = ParseBody(e);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->HasDefaultUser);
  EXPECT_FALSE(b->HasKeyExpiresAt);
  EXPECT_EQ(b->Fields.count("key_expires_at"), 0u);

  // A member present as null differs from an absent one: the flag is true while the optional stays
  // empty, and Fields holds the text "null". The flag is therefore what tells the two cases apart.
  e.Body = R"({"key_expires_at": null, "node_id":"n", "note": [1]})";
  b = ParseBody(e);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->HasKeyExpiresAt);
  EXPECT_FALSE(b->KeyExpiresAt.has_value());
  EXPECT_EQ(b->Fields.at("key_expires_at"), "null");
  EXPECT_EQ(b->Fields.at("note"), "[1]");

  e.Kind = "add_device";
  // The device record is written out of order and with an extra member "x". Fields must show it
  // sorted and without "x", while the name is decoded to a real line feed in Device and stays
  // escaped in the Fields text.
  e.Body = R"({"via":"node","cooldown_until":null,"device":{"platform":"p",)"
           R"("id":"d","x":1,"ed25519":"k","name":"a\nb","added_at":"t"}})";
  b = ParseBody(e);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Device.Name, "a\nb");
  EXPECT_EQ(b->Fields.at("device"),
            R"({"added_at":"t","ed25519":"k","id":"d","name":"a\nb","platform":"p"})");
}

TEST(Hash, SameForEverySpellingAndCoversEverything) {
  const std::string g = GenesisText();
  auto h = Hash(g);
  ASSERT_TRUE(h);
  // 32 bytes are 256 bits, which take 43 characters of unpadded base64url.
  EXPECT_EQ(h->size(), 43u);
  // Re-spelt: members reordered, white space, escapes.
  auto parsed = boost::json::parse(g).as_object();
  boost::json::object reordered;
  // Walks from the last member to the first and inserts in that order. The JSON object keeps
  // insertion order, so the top-level members come out reversed.
  for (auto it = parsed.end(); it != parsed.begin();) {
    --it;
    reordered[it->key()] = it->value();
  }
  std::string respelt = boost::json::serialize(reordered);
  respelt = Edit(respelt, "\"kind\":", " \n\"\\u006bind\" :\t");
  EXPECT_THAT(Hash(respelt), IsOkAndHolds(*h));
  // Changing an extra member or the signature changes the hash.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string x1, Hash(Edit(g, "{", R"({"x":1,)")));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string x2, Hash(Edit(g, "{", R"({"x":2,)")));
  EXPECT_NE(x1, x2);
  // Puts one more character in front of the signature. The hash is still produced, as it depends
  // on the signature's text and not on its validity.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string resigned,
                               Hash(Edit(g, "\"sig\":\"", "\"sig\":\"A")));
  EXPECT_NE(resigned, *h);
  EXPECT_THAT(Hash("{}"), HasCode(kJSON));
}

// Members are read from the text as given, so every escape spelling must read as the plain one.
TEST(Parse, EscapedSpellingsReadAsPlainText) {
  const std::string g = GenesisText();
  std::string escaped = Edit(g, "\"ws\":\"w_TEST\"", " \"w\\u0073\" :\t\"\\u0077_TEST\" ");
  escaped = Edit(escaped, "\"root_device\":", "\"\\u0072oot_device\":");
  escaped = Edit(escaped, "\"name\":\"root\"", "\"n\\u0061me\":\"r\\u006f\\u006ft\"");
  escaped = Edit(escaped, "\"type\":", "\"\\u0074ype\":");
  escaped = Edit(escaped, "\"sig\":", "\"s\\u0069g\":");
  auto plain = Parse(g);
  auto spelt = Parse(escaped);
  ASSERT_TRUE(plain && spelt) << escaped;
  EXPECT_EQ(spelt->WS, "w_TEST");
  EXPECT_EQ(spelt->Signer.Type, plain->Signer.Type);
  EXPECT_EQ(spelt->Sig, plain->Sig);
  EXPECT_EQ(spelt->Body, plain->Body);  // canonical either way
  auto body = ParseBody(*spelt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Root.Name, "root");
  EXPECT_EQ(body->Root.ID, TestKey::FromNumber(1).DeviceID());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string hash, Hash(g));
  EXPECT_THAT(Hash(escaped), IsOkAndHolds(hash));  // one entry, two spellings
}

TEST(ParseTime, ExactFormOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // February 29 follows the full Gregorian rule: 2024 and 2000 have one, 2023 does not, and
  // neither does 1900, being divisible by 100 but not by 400. Hour 24 and second 60 are refused,
  // so one instant cannot be written in two ways and leap seconds have no form.
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", true},       {"2023-02-29T00:00:00Z", false},
      {"2024-01-01T00:00:00.5Z", false},    {"2024-01-01T09:00:00+09:00", false},
      {"2024-01-01T00:00:00+00:00", false}, {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},      {"2024-01-01T00:00:60Z", false},
      {"2024-01-01t00:00:00Z", false},      {"2024-01-01T00:00:00z", false},
      {"2024-1-01T00:00:00Z", false},       {"2024-13-01T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},      {"1900-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},       {"0000-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},       {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTime(c.text).has_value(), c.ok) << c.text;
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Instant t0, ParseTime("2024-06-01T00:00:00Z"));
  EXPECT_EQ(t0, T0());
  // Beyond the years Time can hold, still to the second.
  using namespace std::chrono;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Instant first, ParseTime("0000-01-01T00:00:00Z"));
  EXPECT_EQ(first, sys_days{year{0} / 1 / 1});
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Instant millennium, ParseTime("1000-03-01T00:00:01Z"));
  EXPECT_EQ(millennium, sys_days{year{1000} / 3 / 1} + 1s);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Instant last, ParseTime("9999-12-31T23:59:59Z"));
  EXPECT_EQ(last, sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s);
  // One second before 1970 is a valid result of -1, so failure has to be told by the empty
  // optional and not by a negative number.
  EXPECT_EQ(internal::ParseExactTime("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(internal::ParseExactTime("9999-12-31T23:59:59Z"), 253402300799);
  EXPECT_THAT(ParseTime("x"), HasCode(kTime));
}

TEST(ChainPublicKey, RefusesNonCanonicalAndSmallOrderKeys) {
  // The text of the key whose hex the test writes; hex that does not decode fails the test here.
  auto key = [](const std::string& hex) {
    auto raw = enc::DecodeHex(hex);
    EXPECT_TRUE(raw.has_value()) << hex;
    return sig::Encode(raw.value_or(Bytes{}));
  };
  // 60 hex digits are the 30 middle bytes of a key. With one byte in front and one behind they
  // make 32. Keys are little-endian, so the first byte is the lowest and the top bit of the last
  // one is the sign.
  const std::string ff30(60, 'f');
  // With p = 2^255 - 19, the first byte "ed" and last byte "7f" spell p itself, a second spelling
  // of 0. Both sign bits are tried for several values, as in the pair ending 05 and 85, because a
  // check that compares whole keys could miss one of them. The last three rows fail on form: 31
  // bytes, padding and empty text.
  const std::string refused[] = {
      key(std::string(64, '0')),
      key("01" + std::string(62, '0')),
      key("01" + std::string(60, '0') + "80"),  // y = 1 with the sign bit
      key("ed" + ff30 + "7f"),                  // y = p
      key("ee" + ff30 + "ff"),                  // y = p + 1, sign bit set
      key("ec" + ff30 + "7f"),                  // y = p - 1
      key("ec" + ff30 + "ff"),
      key("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      key("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      key("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      sig::Encode(Bytes(31, 7)),
      TestKey::FromNumber(1).Public() + "=",
      "",
  };
  for (const std::string& k : refused) {
    auto st = ChainPublicKey(k);
    ASSERT_THAT(st, HasCode(kID)) << k;
  }
  EXPECT_TRUE(ChainPublicKey(TestKey::FromNumber(1).Public()));
  // This is p - 2, directly below the refused p - 1, and the next key is y = 2, directly above the
  // refused y = 1. Together they show that the refusals do not spill over to neighbouring values.
  EXPECT_TRUE(ChainPublicKey(key("eb" + ff30 + "7f")));  // canonical, not checked as a point
  EXPECT_TRUE(ChainPublicKey(key("02" + std::string(62, '0'))));
}

}  // namespace
}  // namespace brimoth::trust
