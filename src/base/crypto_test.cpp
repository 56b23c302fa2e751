#include "src/base/crypto.hpp"

#include <gtest/gtest.h>

#include "src/base/encoding.hpp"

namespace brimoth::crypto {
namespace {

Bytes H(std::string_view hex) { return *enc::DecodeHex(hex); }

TEST(Crypto, Sha256AndHmac) {
  EXPECT_EQ(enc::Hex(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
  Bytes pub1 = H("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig1 = H(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub1, {}, sig1));
  Bytes pub2 = H("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes msg2 = H("72");
  Bytes sig2 = H(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(Ed25519Verify(pub2, msg2, sig2));
  EXPECT_FALSE(Ed25519Verify(pub2, H("73"), sig2));
  EXPECT_FALSE(Ed25519Verify(pub1, msg2, sig2));
  sig2.pop_back();
  EXPECT_FALSE(Ed25519Verify(pub2, msg2, sig2));
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

}  // namespace
}  // namespace brimoth::crypto
