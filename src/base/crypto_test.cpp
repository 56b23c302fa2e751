/*
 * Checks the crypto wrappers against published test vectors and against each other. Signature
 * tests start from a valid triple of key, message and signature, then change one part at a time
 * and expect a refusal.
 */
#include "src/base/crypto.hpp"

#include <gtest/gtest.h>

#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::crypto {
namespace {

// The bytes of a hex literal.
Result<Bytes> H(std::string_view hex) {
  // Turns the decoder's empty result into an error that quotes the text, so a mistyped vector can
  // be told from a failed check.
  auto bytes = enc::DecodeHex(hex);
  if (!bytes) return Fail(Error::New("not hex: " + std::string(hex)));
  return *std::move(bytes);
}

TEST(Crypto, Sha256AndHmac) {
  EXPECT_EQ(enc::Hex(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeds "abc" in two parts; where the input is split must not change the digest.
  Sha256Hasher h;
  h.Update(std::string_view("a"));
  h.Update(std::string_view("bc"));
  EXPECT_EQ(h.Final(), Sha256(std::string_view("abc")));
  // The per-thread context starts afresh for every digest.
  EXPECT_EQ(enc::Hex(Sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(enc::Hex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Ed25519Rfc8032Test1And2) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      const Bytes pub1, H("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      const Bytes sig1,
      H("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f9b46bd25bf5f0595bbe24655141438e7a100b"));
  // This vector signs the empty message, hence the empty view.
  EXPECT_TRUE(Ed25519Verify(pub1, {}, sig1));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      const Bytes pub2, H("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes msg2, H("72"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(
      Bytes sig2,
      H("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
        "f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_TRUE(Ed25519Verify(pub2, msg2, sig2));
  // 0x73 differs from the signed 0x72 in a single bit.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Bytes msg3, H("73"));
  EXPECT_FALSE(Ed25519Verify(pub2, msg3, sig2));
  EXPECT_FALSE(Ed25519Verify(pub1, msg2, sig2));
  // Leaves 63 bytes, which the length check refuses before OpenSSL sees them.
  sig2.pop_back();
  EXPECT_FALSE(Ed25519Verify(pub2, msg2, sig2));
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means the output
  // is not random.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

}  // namespace
}  // namespace brimoth::crypto
