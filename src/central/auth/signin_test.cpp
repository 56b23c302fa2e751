/*
 * Exercises the sign-in helpers at their exact limits: which return addresses are accepted, how
 * secrets and challenges are formed, when a start is refused, and which entry a full table gives
 * up. Times are passed in as offsets from one fixed instant, so hours of idling or refilling are
 * tested without waiting. The table tests depend on the order of their calls, since earlier
 * inserts decide which entry is dropped later.
 */
#include "src/central/auth/signin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

// The explicit port lets the table tell a missing or altered port from the right one.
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
      // Stops the test on a refusal, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.next;
      EXPECT_EQ(*got, *c.want) << c.next;
    } else {
      EXPECT_FALSE(got.has_value()) << c.next << " gave " << got.value_or("");
    }
  }
}

// A relative reference takes over the origin's capitals, and an absolute one has to repeat them.
TEST(SafeNext, OriginWithoutPort) {
  EXPECT_EQ(SafeNext("https://Console.Example", "/x"), "https://Console.Example/x");
  EXPECT_EQ(SafeNext("https://Console.Example", "https://Console.Example/y"),
            "https://Console.Example/y");
  // The origin is compared exactly as configured.
  EXPECT_FALSE(SafeNext("https://Console.Example", "https://console.example/y").has_value());
}

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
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

// The hash runs over the verifier's characters as they stand; decoding them to bytes first would
// give another challenge.
TEST(CodeChallenge, S256OfTheVerifierText) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge(secret::Secret("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

Time SigninT0() { return FromUnixSeconds(1'800'000'000); }

TEST(StartBuckets, ThirtyAtOnceThenHalfATokenASecond) {
  StartBuckets b;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.Allow("192.0.2.1", SigninT0())) << i;
  EXPECT_FALSE(b.Allow("192.0.2.1", SigninT0()));
  EXPECT_TRUE(b.Allow("192.0.2.2", SigninT0())) << "buckets are per address";
  // Fractions add up: after 1 s half a token, after 2 s one.
  EXPECT_FALSE(b.Allow("192.0.2.1", SigninT0() + 1s));
  // The refused call at 1 s still banked its half token and moved lastSeen, so the second half
  // brings the bucket to exactly 1.
  EXPECT_TRUE(b.Allow("192.0.2.1", SigninT0() + 2s));
  EXPECT_FALSE(b.Allow("192.0.2.1", SigninT0() + 2s));
  EXPECT_FALSE(b.Allow("192.0.2.1", SigninT0() + 3s));
  EXPECT_TRUE(b.Allow("192.0.2.1", SigninT0() + 4s));
  // A long pause refills only up to the capacity.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.Allow("192.0.2.1", SigninT0() + 24h)) << i;
  // The pause would have earned over 43,000 tokens, but the bucket was cut to 30 and the loop has
  // spent them.
  EXPECT_FALSE(b.Allow("192.0.2.1", SigninT0() + 24h));
}

TEST(StartBuckets, ClockSteppingBackNeitherRefillsNorBreaks) {
  StartBuckets b;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(b.Allow("a", SigninT0()));
  EXPECT_FALSE(b.Allow("a", SigninT0() - 1h));
  // The earlier time must not have been stored as lastSeen: the hour from there back to the start
  // would refill the whole bucket.
  EXPECT_FALSE(b.Allow("a", SigninT0()));
  EXPECT_TRUE(b.Allow("a", SigninT0() + 2s));
}

TEST(StartBuckets, SweepDropsOnlyBucketsIdleForMoreThanAnHour) {
  StartBuckets b;
  ASSERT_TRUE(b.Allow("old", SigninT0()));
  ASSERT_TRUE(b.Allow("new", SigninT0() + 1ns));
  // At exactly one hour "old" stays, because idle asks for strictly more; a nanosecond later it
  // goes, while "new" is then exactly one hour old.
  EXPECT_EQ(b.Sweep(SigninT0() + 1h), 0u);
  EXPECT_EQ(b.Sweep(SigninT0() + 1h + 1ns), 1u);
  EXPECT_FALSE(b.Has("old"));
  EXPECT_TRUE(b.Has("new"));
}

// Buckets compare the text alone, so the larger numbers need not form valid IPv6 addresses.
std::string Addr(int i) { return "2001:db8::" + std::to_string(i); }

TEST(StartBuckets, IdleBucketsGoOnlyAboveFiveThousand) {
  StartBuckets b;
  for (int i = 0; i < 5001; ++i) ASSERT_TRUE(b.Allow(Addr(i), SigninT0()));
  // 5001 buckets, all idle two hours later: the next new address clears them first.
  ASSERT_TRUE(b.Allow("fresh", SigninT0() + 2h));
  EXPECT_EQ(b.Size(), 1u);

  StartBuckets c;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(c.Allow(Addr(i), SigninT0()));
  // The size is tested before the new bucket is added, and 5000 is not above the limit, so even
  // idle buckets stay.
  ASSERT_TRUE(c.Allow("fresh", SigninT0() + 2h));
  EXPECT_EQ(c.Size(), 5001u) << "at 5000 nothing is dropped";
}

TEST(StartBuckets, FullTableDropsTheLeastRecentlySeen) {
  StartBuckets b;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.Allow(Addr(i), SigninT0()));
  ASSERT_TRUE(b.Allow(Addr(0), SigninT0() + 1s));  // seen again: now the most recent
  // All buckets still hold a token, so the one at the back of the list goes: Addr(1), as Addr(0)
  // has just moved to the front.
  ASSERT_TRUE(b.Allow("one more", SigninT0() + 1s));
  EXPECT_EQ(b.Size(), 10000u);
  EXPECT_TRUE(b.Has(Addr(0)));
  EXPECT_FALSE(b.Has(Addr(1)));
  EXPECT_TRUE(b.Has(Addr(2)));
  EXPECT_TRUE(b.Has("one more"));
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(b.Allow("x" + std::to_string(i), SigninT0() + 2s));
  EXPECT_EQ(b.Size(), 10000u);
}

TEST(StartBuckets, AnEmptyBucketOutlivesFreshAddressesAtAFullTable) {
  StartBuckets b;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(b.Allow("attacker", SigninT0()));
  ASSERT_FALSE(b.Allow("attacker", SigninT0()));
  // The attacker's bucket is the least recently seen from here on.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(b.Allow(Addr(i), SigninT0()));
  EXPECT_EQ(b.Size(), 10000u);
  // No time has passed, so the bucket is still empty and the search from the back skips it for one
  // with a token.
  EXPECT_TRUE(b.Has("attacker"));
  // Once it holds a token again it is as good as any other to drop.
  ASSERT_TRUE(b.Allow("refilled", SigninT0() + 2s));
  // Two seconds at 0.5 a second make one token, so the search now stops at this bucket, the first
  // from the back.
  EXPECT_FALSE(b.Has("attacker"));
}

// `seq` stays 0 here because Insert assigns it; `address` has to be set, as the table counts by
// it.
attempt Attempt(std::string address, std::string next = {}) {
  attempt a;
  a.provider = "google";
  a.address = std::move(address);
  a.next = std::move(next);
  return a;
}

TEST(AttemptTable, FullTableDropsTheOldestOfTheAddressHoldingMost) {
  AttemptTable t;
  const Time exp = SigninT0() + 600s;
  // a holds three, b two, c one: the cap of six is reached.
  for (const char* who : {"a", "b", "a", "c", "b", "a"}) {
    // The size before each insert goes into the key, giving a0, b1, a2, c3, b4 and a5. The sixth
    // insert still finds only five held, so none drops anything.
    EXPECT_FALSE(
        t.Insert(SecretKey(std::string(who) + std::to_string(t.Size())), Attempt(who), exp, 6));
  }
  ASSERT_EQ(t.Size(), 6u);
  auto dropped = t.Insert(SecretKey("fresh"), Attempt("d"), exp, 6);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->address, "a");
  EXPECT_EQ(t.Find(SecretKey("a0")), nullptr) << "a's oldest";
  EXPECT_NE(t.Find(SecretKey("a2")), nullptr);
  EXPECT_EQ(t.Size(), 6u);
  EXPECT_EQ(t.Holding("a"), 2u);
  EXPECT_EQ(t.Holding("d"), 1u);

  // a and b now hold two each: of a tie the address with the older first attempt gives way.
  dropped = t.Insert(SecretKey("e"), Attempt("e"), exp, 6);
  ASSERT_TRUE(dropped);
  // a is left with a2 and a5, b with b1 and b4; b1 was issued before a2, so b loses it.
  EXPECT_EQ(dropped->address, "b");
  EXPECT_EQ(t.Find(SecretKey("b1")), nullptr);

  // Everyone holds one: the oldest attempt of all goes, and so on.
  AttemptTable one;
  for (const char* who : {"x", "y", "z"}) one.Insert(SecretKey(who), Attempt(who), exp, 3);
  auto first = one.Insert(SecretKey("w"), Attempt("w"), exp, 3);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->address, "x");
  // With x gone, y holds the oldest attempt among y, z and w.
  auto second = one.Insert(SecretKey("v"), Attempt("v"), exp, 3);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->address, "y");
}

TEST(AttemptTable, TakenAndExpiredAttemptsLeaveTheCounts) {
  AttemptTable t;
  t.Insert(SecretKey("s1"), Attempt("a", "first"), SigninT0() + 600s, 3);
  t.Insert(SecretKey("s2"), Attempt("a", "second"), SigninT0() + 601s, 3);
  t.Insert(SecretKey("s3"), Attempt("b"), SigninT0() + 602s, 3);
  auto taken = t.Take(SecretKey("s1"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->next, "first");
  // A second take finds nothing and must not lower the address's count again.
  EXPECT_FALSE(t.Take(SecretKey("s1")));
  EXPECT_EQ(t.Holding("a"), 1u);
  // Only s2 counts: s1 was already taken, and s3 lasts one second longer.
  EXPECT_EQ(t.ExpireUntil(SigninT0() + 601s), 1u);
  EXPECT_EQ(t.Holding("a"), 0u);
  EXPECT_EQ(t.Holding("b"), 1u);
  // With room left nothing is dropped.
  EXPECT_FALSE(t.Insert(SecretKey("s4"), Attempt("b"), SigninT0() + 700s, 3));
  EXPECT_FALSE(t.Insert(SecretKey("s5"), Attempt("b"), SigninT0() + 700s, 3));
  auto dropped = t.Insert(SecretKey("s6"), Attempt("c"), SigninT0() + 700s, 3);
  ASSERT_TRUE(dropped.has_value());
  // b holds s3, s4 and s5 when s6 arrives, so its oldest, s3, makes room.
  EXPECT_EQ(dropped->address, "b");
  EXPECT_EQ(t.Holding("b"), 2u);
}

}  // namespace
}  // namespace brimoth::auth
