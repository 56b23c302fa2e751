/*
 * Checks the framing, verification, text encoding and identifier functions against published
 * Ed25519 vectors and hand-written inputs. Signatures are made on the spot with OpenSSL over the
 * output of SigningBytes, so an accepted signature shows that signer and verifier agree on the
 * frame, while FramingBytes pins the frame itself to literal text. The refusal cases compare the
 * exact error, because the order in which the checks run is part of what is tested. VerifyTest
 * gives its tests a fresh key, payload and signature each time.
 */
#include "src/sig/sig.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::sig {
namespace {

// The bytes of a hex literal.
Result<Bytes> H(std::string_view hex) {
  auto bytes = enc::DecodeHex(hex);
  if (!bytes) return Fail(Error::New("not hex: " + std::string(hex)));
  return *std::move(bytes);
}

// The server never signs; tests make their signatures with OpenSSL directly.
Bytes SignWith(BytesView seed, std::string_view message) {
  // The seed is the 32-byte private key of RFC 8032, from which OpenSSL derives the public key.
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void and this
  // one returns the signature.
  EXPECT_NE(pkey, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  // Passed by pointer: EVP_DigestSign reads it as the room in `sig` and writes back the length
  // used.
  std::size_t len = sig.size();
  // No digest is named, since Ed25519 does its own hashing and OpenSSL expects null here.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return sig;
}

// RFC 8032 section 7.1, TEST 1 to 3.
struct Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
// The messages are 0, 1 and 2 bytes long, so the empty message is covered as well.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signing, Rfc8032VectorsRawAndFramed) {
  // The "sig" member is left out of the framed bytes, so its text does not matter to the
  // signatures made below.
  const std::string payload = R"({"ws":"w1","seq":3,"sig":"ignored"})";
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes seed, H(v.secret));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes pub, H(v.public_key));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes msg, H(v.message));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes sig, H(v.signature));
    // The raw vector, and the test signer reproducing it.
    EXPECT_TRUE(crypto::Ed25519Verify(pub, msg, sig));
    // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, so
    // comparing for equality is valid.
    EXPECT_EQ(SignWith(seed, AsText(msg)), sig);
    // The same key over a framed payload, through the text interface.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string framed, SigningBytes("trust-entry", payload));
    const std::string sig_text = Encode(SignWith(seed, framed));
    EXPECT_TRUE(Verify("trust-entry", payload, Encode(pub), sig_text).has_value());
    auto key = crypto::Ed25519PublicKey::FromRaw(pub);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(Verify(*key, "trust-entry", payload, sig_text).has_value());
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes sig_bytes, Decode(sig_text));
    // Takes the decoded signature and the ready frame, so the three entry points are shown to
    // agree on one signature.
    EXPECT_TRUE(VerifyFramed(*key, framed, sig_bytes).has_value());
  }
}

TEST(Signing, FramingBytes) {
  // The expected text shows the members sorted by name and "sig" gone, with no newline after the
  // object.
  EXPECT_THAT(SigningBytes("node-auth", R"({"b":1,"sig":"abc","a":2})"),
              IsOkAndHolds("brimoth-sig-v1\nnode-auth\n{\"a\":2,\"b\":1}"));
  for (const char* purpose : {"command", "node-auth", "trust-entry", "session-open",
                              "account-delete", "enroll-approve", "identity-change"}) {
    // A refused purpose would yield "refused", which can't equal a frame, so an error shows up as
    // a plain mismatch.
    EXPECT_EQ(SigningBytes(purpose, "{}").value_or("refused"),
              std::string("brimoth-sig-v1\n") + purpose + "\n{}");
  }
  // The purpose is judged first, even when the payload is not JSON.
  for (const char* purpose : {"Node-auth", "node-auth ", "", "nodeauth", "trust-entry\n"}) {
    auto r = SigningBytes(purpose, "not json");
    ASSERT_FALSE(r.has_value()) << purpose;
    ASSERT_THAT(r, ErrorIs(ErrUnknownDomain));
    EXPECT_THAT(r, ErrorMessage("sig: unknown domain"));
  }
  // In turn: a top-level array, a fraction, a "sig" that is not a string, empty text and a
  // repeated member name. The canonicalizer's own error must come through SigningBytes unchanged.
  for (const char* payload : {"[1]", R"({"a":1.5})", R"({"sig":1})", "", R"({"a":1,"a":2})"}) {
    auto r = SigningBytes("trust-entry", payload);
    ASSERT_FALSE(r.has_value()) << payload;
    EXPECT_THAT(r, ErrorIs(jcs::ErrInvalidInput));
  }
  // Member order, white space and escape spelling do not change the framed bytes, nor does
  // the content of a top-level "sig" string.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string want,
                               SigningBytes("command", R"({"a":"/","b":[1,{"c":null}]})"));
  for (const char* same : {"{ \"b\" : [ 1 , { \"c\" : null } ] ,\r\n \"a\" : \"\\/\" }",
                           R"({"\u0062":[1,{"c":null}],"a":"\u002f","sig":"anything"})",
                           R"({"sig":"","a":"/","b":[1,{"c":null}]})"}) {
    EXPECT_EQ(SigningBytes("command", same).value_or("refused"), want) << same;
  }
}

// Holds one valid combination of key, payload and signature for the purpose "node-auth". Tests
// change one part at a time, so a refusal can be traced to that part.
class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(seed_, H(kVectors[0].secret));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes pub, H(kVectors[0].public_key));
    pub_ = Encode(pub);
    // payload_ already has its value here, as member initializers run before SetUp. The frame must
    // be built from the same purpose and payload that the tests pass to Verify.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string framed, SigningBytes("node-auth", payload_));
    sig_ = Encode(SignWith(seed_, framed));
  }
  // A fatal failure in here leaves only this helper; the calling test goes on with its next check.
  static void ExpectError(const Status& st, const Error& want) { ASSERT_THAT(st, ErrorIs(want)); }

  const std::string payload_ = R"({"node":"n_x","nonce":"abc","ts":1700000000})";
  Bytes seed_;
  std::string pub_;
  std::string sig_;
};

TEST_F(VerifyTest, AcceptsOnlyThatPurposePayloadAndKey) {
  EXPECT_TRUE(Verify("node-auth", payload_, pub_, sig_).has_value());
  // The signed object may carry its own signature in "sig" and be spelled differently.
  const std::string carried =
      R"({ "ts":1700000000, "nonce":"abc", "node":"n_x", "sig":")" + sig_ + "\"}";
  EXPECT_TRUE(Verify("node-auth", carried, pub_, sig_).has_value());

  ExpectError(Verify("trust-entry", payload_, pub_, sig_), ErrInvalidSignature);
  ExpectError(Verify("node-auth", R"({"node":"n_x","nonce":"abd","ts":1700000000})", pub_, sig_),
              ErrInvalidSignature);
  // The key of another vector is a valid curve point, so it loads and the refusal comes from the
  // signature check itself.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes other_pub, H(kVectors[1].public_key));
  ExpectError(Verify("node-auth", payload_, Encode(other_pub), sig_), ErrInvalidSignature);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(Bytes flipped, Decode(sig_));
  // Byte 10 lies in the first half of the signature, the encoded point; the scalar in bytes 32 to
  // 63 is altered separately below.
  flipped[10] ^= 1;
  ExpectError(Verify("node-auth", payload_, pub_, Encode(flipped)), ErrInvalidSignature);
  // The scalar plus the group order is the same residue but not below the order: refused.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      const Bytes order, H("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(Bytes big, Decode(sig_));
  unsigned carry = 0;
  // Adds the group order to the scalar byte by byte, lowest byte first, as both are little-endian.
  // For example 0xff + 0xed = 0x1ec stores 0xec and carries 1 into the next byte.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = big[32 + i] + order[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The scalar is below the order, which is slightly above 2^252, so the sum stays under 2^254 and
  // fits in 32 bytes. A carry left over would mean that the test built a different number.
  ASSERT_EQ(carry, 0u);
  ExpectError(Verify("node-auth", payload_, pub_, Encode(big)), ErrInvalidSignature);
  // A key that is not a curve point verifies nothing (y = 2 has no x on the curve).
  Bytes not_point(32, 0);
  // The encoding is little-endian, so a 2 in the first byte alone means y = 2 with the sign bit
  // clear.
  not_point[0] = 2;
  ExpectError(Verify("node-auth", payload_, Encode(not_point), sig_), ErrInvalidSignature);
}

TEST_F(VerifyTest, ErrorsInOrder) {
  // Encoded from whole bytes, so the text itself is valid and only the decoded length is wrong.
  const std::string sig63 = Encode(Bytes(63, 1));
  const std::string sig65 = Encode(Bytes(65, 1));
  // 64 bytes take 86 characters without padding; adding "==" gives the usual padded form of 88,
  // which the strict decoder refuses.
  std::string padded = Encode(Bytes(64, 1)) + "==";
  std::string std_alphabet = sig_;
  std_alphabet[5] = '+';
  std::string slash = sig_;
  slash[7] = '/';
  const std::string key31 = Encode(Bytes(31, 1));
  struct Case {
    std::string purpose, payload, key, sig;
    // A reference is enough, because the errors listed below are objects at namespace scope that
    // outlive the table.
    const Error& want;
  };
  // An empty key or signature is valid text for zero bytes, so it is refused for its length and
  // not for its encoding. The rows with several faults at once pin the order of the checks: the
  // expected error belongs to the earliest step that fails.
  const std::vector<Case> cases = {
      {"node-auth", payload_, pub_, sig63, ErrInvalidSignature},
      {"node-auth", payload_, pub_, sig65, ErrInvalidSignature},
      {"node-auth", payload_, pub_, "", ErrInvalidSignature},
      {"node-auth", payload_, pub_, padded, ErrInvalidEncoding},
      {"node-auth", payload_, pub_, std_alphabet, ErrInvalidEncoding},
      {"node-auth", payload_, pub_, slash, ErrInvalidEncoding},
      {"node-auth", payload_, key31, sig_, ErrInvalidKey},
      {"node-auth", payload_, "", sig_, ErrInvalidKey},
      {"node-auth", payload_, pub_ + "=", sig_, ErrInvalidEncoding},
      // Key before signature, signature before purpose, purpose before payload.
      {"bogus", "[", key31, padded, ErrInvalidKey},
      {"bogus", "[", pub_, sig63, ErrInvalidSignature},
      {"bogus", "[", pub_, padded, ErrInvalidEncoding},
      {"bogus", "[", pub_, sig_, ErrUnknownDomain},
      {"node-auth", "[", pub_, sig_, jcs::ErrInvalidInput},
      {"node-auth", R"({"a":1.5})", pub_, sig_, jcs::ErrInvalidInput},
  };
  for (const Case& c : cases) {
    // Puts the whole row in the failure message, since the assertion sits in a shared helper and
    // its location would not tell the rows apart.
    SCOPED_TRACE(c.purpose + " " + c.payload + " " + c.key + " " + c.sig);
    ExpectError(Verify(c.purpose, c.payload, c.key, c.sig), c.want);
  }
  // The parsed-key form gives the same answers from the signature step on.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes raw, H(kVectors[0].public_key));
  auto key = crypto::Ed25519PublicKey::FromRaw(raw);
  ASSERT_TRUE(key.has_value());
  ExpectError(Verify(*key, "node-auth", payload_, sig63), ErrInvalidSignature);
  ExpectError(Verify(*key, "node-auth", payload_, padded), ErrInvalidEncoding);
  ExpectError(Verify(*key, "Node-auth", payload_, sig_), ErrUnknownDomain);
  ExpectError(Verify(*key, "node-auth", "[]", sig_), jcs::ErrInvalidInput);
  // Purpose, payload and signature text are all well formed here, so the refusal comes from the
  // last step: the frame differs from the signed one.
  ExpectError(Verify(*key, "trust-entry", payload_, sig_), ErrInvalidSignature);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string framed, SigningBytes("node-auth", payload_));
  ExpectError(VerifyFramed(*key, framed, Bytes(63, 0)), ErrInvalidSignature);
}

TEST(Encoding, StrictBase64Url) {
  EXPECT_EQ(Encode({}), "");
  ASSERT_TRUE(Decode("").has_value());
  EXPECT_TRUE(Decode("")->empty());
  // Chosen so that the text contains both characters that set the url alphabet apart: fb ff 00
  // splits into the 6-bit values 62, 63, 60, 0, which are written "-_8A".
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes all, H("fbff00fe7f80"));
  EXPECT_EQ(Encode(all), "-_8A_n-A");
  EXPECT_THAT(Decode("-_8A_n-A"), IsOkAndHolds(all));
  // 32 bytes: 43 characters whose last carries 2 unused bits that must be zero.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes raw, H(kVectors[0].public_key));
  const std::string key = Encode(raw);
  // 256 bits fill 42 characters and leave 4 bits for the 43rd. Its last two bits are spare: "o" is
  // 40 (101000), while "p" (101001) and "r" (101011) in the list below set them.
  ASSERT_EQ(key.size(), 43u);
  EXPECT_EQ(key, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  for (const char* bad :
       {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURp",  // unused bits set
        "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURr",
        "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
        "11qYAYKxCrfVS+7TyWQHOg7hcvPapiMlrwIaaPcHURo",
        "11qYAYKxCrfVS_7TyWQHOg7h\ncvPapiMlrwIaaPcHURo",
        "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHUR o", "A", "AB=", "AAA=", "AAAAA", "A.B"}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r, ErrorIs(ErrInvalidEncoding));
  }
  // Every length round-trips.
  Bytes data;
  // Lengths 0 to 69 cover each remainder modulo 3 many times, as well as the 32 bytes of a key and
  // the 64 of a signature.
  for (int n = 0; n < 70; ++n) {
    // The fallback can't pass for a correct result: the only one-byte input tried here is 5, never
    // 9.
    EXPECT_EQ(Decode(Encode(data)).value_or(Bytes{9}), data);
    // The cast wraps modulo 256, so n = 7 gives 264 and stores 8.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 5));
  }
}

TEST(Keys, ParsePublicKey) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes raw, H(kVectors[2].public_key));
  auto key = ParsePublicKey(Encode(raw));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::equal(key->begin(), key->end(), raw.begin(), raw.end()));
  // No curve check here.
  EXPECT_TRUE(ParsePublicKey(Encode(Bytes(32, 0xFF))).has_value());
  // Length 0 encodes to empty text, which decodes without error and is then refused for its size.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto r = ParsePublicKey(Encode(Bytes(n, 7)));
    ASSERT_THAT(r, ErrorIs(ErrInvalidKey));
  }
  // Valid key text with one padding character fails in the decoder, before the length is looked
  // at.
  auto r = ParsePublicKey(Encode(raw) + "=");
  ASSERT_THAT(r, ErrorIs(ErrInvalidEncoding));
}

TEST(Keys, DeviceAndNodeIDs) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes raw, H(kVectors[0].public_key));
  const std::string key = Encode(raw);
  // Both identifiers share the 26 characters after the prefix, because the prefix is not part of
  // the hashed input.
  EXPECT_THAT(DeviceID(key), IsOkAndHolds("d_eh7ddx5bksrgcytl7bkai36se4"));
  EXPECT_THAT(NodeID(key), IsOkAndHolds("n_eh7ddx5bksrgcytl7bkai36se4"));
  for (const Vector& v : kVectors) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes raw_k, H(v.public_key));
    const std::string k = Encode(raw_k);
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string device, DeviceID(k));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string node, NodeID(k));
    for (const std::string& id : {device, node}) {
      // Ties the derivation to the parser: what DeviceID and NodeID produce must have the form
      // that ParseID accepts.
      EXPECT_EQ(id.size(), 28u);
      EXPECT_TRUE(ParseID(id).has_value()) << id;
    }
    EXPECT_THAT(DeviceID(k), IsOkAndHolds(device));
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes other_raw, H(kVectors[1].public_key));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string other, DeviceID(Encode(other_raw)));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string first, DeviceID(key));
  EXPECT_NE(other, first);
  // Errors from parsing the key pass through the derivation as they are: a short key is
  // ErrInvalidKey, and text outside the alphabet is ErrInvalidEncoding.
  auto bad = NodeID(Encode(Bytes(31, 0)));
  ASSERT_THAT(bad, ErrorIs(ErrInvalidKey));
  bad = DeviceID("+");
  ASSERT_THAT(bad, ErrorIs(ErrInvalidEncoding));
}

TEST(Keys, ParseID) {
  EXPECT_TRUE(ParseID("d_abcdefghijklmnopqrstuvwxyz").has_value());
  EXPECT_TRUE(ParseID("n_234567234567234567234567aa").has_value());
  // Covers upper case in the prefix and in the body, one character too few and one too many, the
  // digits 0, 1, 8 and 9 that base32 lacks, wrong prefixes and separators, and empty text. Apart
  // from the two length cases and the empty one, the entries are 28 characters long, so they get
  // past the length test.
  for (const char* bad : {"D_abcdefghijklmnopqrstuvwxyz", "d_ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                          "d_abcdefghijklmnopqrstuvwxy", "d_abcdefghijklmnopqrstuvwxyza",
                          "d_abcdefghijklmnopqrstuvwxy0", "d_abcdefghijklmnopqrstuvwxy1",
                          "d_abcdefghijklmnopqrstuvwxy8", "d_abcdefghijklmnopqrstuvwxy9",
                          "x_abcdefghijklmnopqrstuvwxyz", "dd_bcdefghijklmnopqrstuvwxyz",
                          "d-abcdefghijklmnopqrstuvwxyz", "d_abcdefghijklmnopqrstuvwx_z", ""}) {
    auto st = ParseID(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    ASSERT_THAT(st, ErrorIs(ErrInvalidID));
    EXPECT_THAT(st, ErrorMessage("sig: invalid id"));
  }
}

}  // namespace
}  // namespace brimoth::sig
