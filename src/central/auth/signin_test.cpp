#include "src/central/auth/signin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "https://console.example:8443";

TEST(SafeNext, Table) {
  struct Case {
    std::string_view next;
    std::optional<std::string_view> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", "https://console.example:8443/"},
      {"/a?b=1", "https://console.example:8443/a?b=1"},
      {"/nodes/n1#log", "https://console.example:8443/nodes/n1#log"},
      {"settings", "https://console.example:8443/settings"},
      {"//evil", std::nullopt},
      {"//console.example:8443/x", std::nullopt},
      {"/\\evil", std::nullopt},
      {"https://evil/", std::nullopt},
      {"https://u@console.example:8443/", std::nullopt},
      {"https://u@host/", std::nullopt},
      {"https:evil", std::nullopt},
      {"http://console.example:8443/", std::nullopt},
      {"https://console.example/", std::nullopt},
      {"https://console.example:8443.evil/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      // Encoded line breaks stay encoded, so the Location header carries no raw break.
      {"/%0d%0aX", "https://console.example:8443/%0d%0aX"},
      {"/a\r\nSet-Cookie: x=1", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/\x01", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
      {"/%zz", std::nullopt},
      {"/../x", "https://console.example:8443/x"},
      {"/a/./b/../c", "https://console.example:8443/a/c"},
      {"https://console.example:8443/account?tab=1", "https://console.example:8443/account?tab=1"},
      {"https://console.example:8443", "https://console.example:8443"},
      {"?tab=2", "https://console.example:8443/?tab=2"},
      {"/a/../../..//x", "https://console.example:8443//x"},
      {"HTTPS://console.example:8443/", std::nullopt},
      {"1a:b", std::nullopt},
      {"a:b", std::nullopt},
      {"https://[::1]:8443/", std::nullopt},
      {"https://console.example:84x/", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = SafeNext(kOrigin, c.next);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.next;
      EXPECT_EQ(*got, *c.want) << c.next;
    } else {
      EXPECT_FALSE(got.has_value()) << c.next << " gave " << got.value_or("");
    }
  }
}

TEST(SafeNext, OriginWithoutPort) {
  EXPECT_EQ(SafeNext("https://Console.Example", "/x"), "https://Console.Example/x");
  EXPECT_EQ(SafeNext("https://Console.Example", "https://Console.Example/y"),
            "https://Console.Example/y");
  // The origin is compared exactly as configured.
  EXPECT_FALSE(SafeNext("https://Console.Example", "https://console.example/y").has_value());
}

TEST(OpaqueSecrets, FortyThreeCharactersOfThirtyTwoIndependentBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = NewOpaqueSecret();
    ASSERT_EQ(s.size(), 43u);
    auto raw = enc::DecodeBase64URL(s);
    ASSERT_TRUE(raw.has_value()) << s;
    EXPECT_EQ(raw->size(), 32u);
    EXPECT_TRUE(seen.insert(s).second);
  }
}

TEST(CodeChallenge, S256OfTheVerifierText) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge(secret::Secret("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

Time T0() { return FromUnixSeconds(1'800'000'000); }

TEST(StartBuckets, ThirtyAtOnceThenHalfATokenASecond) {
  StartBuckets b;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.Allow("192.0.2.1", T0())) << i;
  EXPECT_FALSE(b.Allow("192.0.2.1", T0()));
  EXPECT_TRUE(b.Allow("192.0.2.2", T0())) << "buckets are per address";
  // Fractions add up: after 1 s half a token, after 2 s one.
  EXPECT_FALSE(b.Allow("192.0.2.1", T0() + 1s));
  EXPECT_TRUE(b.Allow("192.0.2.1", T0() + 2s));
  EXPECT_FALSE(b.Allow("192.0.2.1", T0() + 2s));
  EXPECT_FALSE(b.Allow("192.0.2.1", T0() + 3s));
  EXPECT_TRUE(b.Allow("192.0.2.1", T0() + 4s));
  // A long pause refills only up to the capacity.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.Allow("192.0.2.1", T0() + 24h)) << i;
  EXPECT_FALSE(b.Allow("192.0.2.1", T0() + 24h));
}

TEST(StartBuckets, ClockSteppingBackNeitherRefillsNorBreaks) {
  StartBuckets b;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(b.Allow("a", T0()));
  EXPECT_FALSE(b.Allow("a", T0() - 1h));
  EXPECT_FALSE(b.Allow("a", T0()));
  EXPECT_TRUE(b.Allow("a", T0() + 2s));
}

TEST(StartBuckets, SweepDropsOnlyBucketsIdleForMoreThanAnHour) {
  StartBuckets b;
  ASSERT_TRUE(b.Allow("old", T0()));
  ASSERT_TRUE(b.Allow("new", T0() + 1ns));
  EXPECT_EQ(b.Sweep(T0() + 1h), 0u);
  EXPECT_EQ(b.Sweep(T0() + 1h + 1ns), 1u);
  EXPECT_FALSE(b.Has("old"));
  EXPECT_TRUE(b.Has("new"));
}

std::string Addr(int i) { return "2001:db8::" + std::to_string(i); }

TEST(StartBuckets, IdleBucketsGoOnlyAboveFiveThousand) {
  StartBuckets b;
  for (int i = 0; i < 5001; ++i) ASSERT_TRUE(b.Allow(Addr(i), T0()));
  // 5001 buckets, all idle two hours later: the next new address clears them first.
  ASSERT_TRUE(b.Allow("fresh", T0() + 2h));
  EXPECT_EQ(b.Size(), 1u);

  StartBuckets c;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(c.Allow(Addr(i), T0()));
  ASSERT_TRUE(c.Allow("fresh", T0() + 2h));
  EXPECT_EQ(c.Size(), 5001u) << "at 5000 nothing is dropped";
}

TEST(StartBuckets, FullTableDropsTheLeastRecentlySeen) {
  StartBuckets b;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.Allow(Addr(i), T0()));
  ASSERT_TRUE(b.Allow(Addr(0), T0() + 1s));  // seen again: now the most recent
  ASSERT_TRUE(b.Allow("one more", T0() + 1s));
  EXPECT_EQ(b.Size(), 10000u);
  EXPECT_TRUE(b.Has(Addr(0)));
  EXPECT_FALSE(b.Has(Addr(1)));
  EXPECT_TRUE(b.Has(Addr(2)));
  EXPECT_TRUE(b.Has("one more"));
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(b.Allow("x" + std::to_string(i), T0() + 2s));
  EXPECT_EQ(b.Size(), 10000u);
}

}  // namespace
}  // namespace brimoth::auth
