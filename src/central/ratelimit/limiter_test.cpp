#include "src/central/ratelimit/limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimoth::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class LimiterTest : public ::testing::Test {
 protected:
  ManualClock clock_{FromUnixSeconds(1'700'000'000)};
};

TEST_F(LimiterTest, DefaultsReplaceNonsense) {
  Limiter l(0, Duration::zero(), 0, CapacityStrategy::RejectNew, &clock_);
  EXPECT_EQ(l.limit(), 1);
  EXPECT_EQ(l.window(), seconds(1));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l.Allow("k" + std::to_string(i)).admitted);
  EXPECT_FALSE(l.Allow("one-more").admitted);  // the table holds exactly 10000 keys
  EXPECT_EQ(l.KeyCount(), 10000u);
}

TEST_F(LimiterTest, NonPositiveCountIsFreeAndStoresNothing) {
  Limiter l(1, seconds(10), 5, CapacityStrategy::EvictOldest, &clock_);
  for (int n : {0, -3}) {
    Decision d = l.AllowN("k", n);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.wait, Duration::zero());
  }
  EXPECT_EQ(l.KeyCount(), 0u);
}

TEST_F(LimiterTest, FixedWindowEdges) {
  Limiter l(10, seconds(60), 100, CapacityStrategy::EvictOldest, &clock_);
  EXPECT_TRUE(l.Allow("ip").admitted);
  EXPECT_EQ(l.Peek("ip").remaining, 9);
  clock_.Advance(seconds(20));
  for (int i = 2; i <= 10; ++i) ASSERT_TRUE(l.Allow("ip").admitted) << i;
  Decision d = l.Allow("ip");
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, seconds(40));

  // One nanosecond before the window ends it is still closed.
  clock_.Advance(seconds(40) - nanoseconds(1));
  d = l.Allow("ip");
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, nanoseconds(1));

  // Exactly at the end a new window opens, anchored at this call; nothing carries over.
  clock_.Advance(nanoseconds(1));
  EXPECT_TRUE(l.Allow("ip").admitted);
  PeekResult p = l.Peek("ip");
  EXPECT_EQ(p.remaining, 9);
  EXPECT_EQ(p.wait, seconds(60));
}

TEST_F(LimiterTest, CountLargerThanLimit) {
  Limiter l(3, seconds(5), 10, CapacityStrategy::EvictOldest, &clock_);
  Decision d = l.AllowN("new", 4);
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, seconds(5));
  EXPECT_EQ(l.KeyCount(), 0u);

  EXPECT_TRUE(l.AllowN("k", 2).admitted);
  clock_.Advance(seconds(1));
  d = l.AllowN("k", 2);  // one left: refused with the time left, the token kept
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, seconds(4));
  EXPECT_EQ(l.Peek("k").remaining, 1);
}

TEST_F(LimiterTest, Peek) {
  Limiter l(4, seconds(10), 10, CapacityStrategy::EvictOldest, &clock_);
  PeekResult p = l.Peek("absent");
  EXPECT_EQ(p.remaining, 4);
  EXPECT_EQ(p.wait, Duration::zero());

  l.AllowN("k", 3);
  clock_.Advance(milliseconds(2500));
  p = l.Peek("k");
  EXPECT_EQ(p.remaining, 1);
  EXPECT_EQ(p.wait, milliseconds(7500));

  clock_.Advance(milliseconds(7500));
  p = l.Peek("k");
  EXPECT_EQ(p.remaining, 4);
  EXPECT_EQ(p.wait, seconds(10));
}

TEST_F(LimiterTest, FullTableEvictsLeastRecentlyUsed) {
  Limiter l(1, seconds(60), 2, CapacityStrategy::EvictOldest, &clock_);
  ASSERT_TRUE(l.Allow("A").admitted);
  ASSERT_TRUE(l.Allow("B").admitted);
  ASSERT_TRUE(l.Allow("C").admitted);  // neither expired: A, the oldest, goes
  EXPECT_EQ(l.KeyCount(), 2u);
  EXPECT_EQ(l.Peek("A").remaining, 1);  // forgotten
  EXPECT_EQ(l.Peek("B").remaining, 0);

  // A comes back as a new key with a fresh window, evicting B.
  EXPECT_TRUE(l.Allow("A").admitted);
  EXPECT_EQ(l.Peek("B").remaining, 1);
  EXPECT_EQ(l.Peek("C").remaining, 0);
}

TEST_F(LimiterTest, FullTableKeepsSpentKeysWhileAnyOtherHasTokens) {
  Limiter l(2, seconds(60), 3, CapacityStrategy::EvictOldest, &clock_);
  ASSERT_TRUE(l.AllowN("spent", 2).admitted);
  ASSERT_TRUE(l.Allow("half").admitted);
  ASSERT_TRUE(l.Allow("other").admitted);
  // New keys push out those with tokens left, oldest first, however many come.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.Allow("new" + std::to_string(i)).admitted);
  EXPECT_EQ(l.KeyCount(), 3u);
  EXPECT_FALSE(l.Allow("spent").admitted);
  EXPECT_EQ(l.Peek("half").remaining, 2) << "forgotten";

  // When every key is spent, the least recently used one goes after all.
  Limiter m(1, seconds(60), 2, CapacityStrategy::EvictOldest, &clock_);
  m.Allow("A");
  m.Allow("B");
  EXPECT_TRUE(m.Allow("C").admitted);
  EXPECT_EQ(m.Peek("A").remaining, 1);
  EXPECT_EQ(m.Peek("B").remaining, 0);
}

TEST_F(LimiterTest, RefusedCallStillRefreshesRecency) {
  Limiter l(1, seconds(60), 2, CapacityStrategy::EvictOldest, &clock_);
  l.Allow("A");
  l.Allow("B");
  EXPECT_FALSE(l.Allow("A").admitted);  // refused, but A is now the most recent
  l.Allow("C");
  EXPECT_EQ(l.Peek("A").remaining, 0);  // kept
  EXPECT_EQ(l.Peek("B").remaining, 1);  // evicted
}

TEST_F(LimiterTest, FullTableDropsOnlyExpiredKeysWhenThereAreAny) {
  Limiter l(1, seconds(60), 3, CapacityStrategy::EvictOldest, &clock_);
  l.Allow("A");
  clock_.Advance(seconds(10));
  l.Allow("B");
  clock_.Advance(seconds(20));
  l.Allow("C");
  clock_.Advance(seconds(30));  // A's window has just ended; B and C are live
  ASSERT_TRUE(l.Allow("D").admitted);
  EXPECT_EQ(l.KeyCount(), 3u);
  EXPECT_EQ(l.Peek("B").remaining, 0);
  EXPECT_EQ(l.Peek("C").remaining, 0);
  EXPECT_EQ(l.Peek("D").remaining, 0);
}

TEST_F(LimiterTest, EvictionStandsWhenTheNewKeyIsThenRefused) {
  Limiter l(2, seconds(60), 1, CapacityStrategy::EvictOldest, &clock_);
  l.Allow("A");
  EXPECT_FALSE(l.AllowN("B", 3).admitted);
  EXPECT_EQ(l.KeyCount(), 0u);
}

TEST_F(LimiterTest, RejectNewKeepsKnownKeys) {
  Limiter l(5, seconds(60), 2, CapacityStrategy::RejectNew, &clock_);
  l.Allow("A");
  l.Allow("B");
  clock_.Advance(seconds(1));
  Decision d = l.Allow("C");
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, seconds(60));
  EXPECT_EQ(l.KeyCount(), 2u);
  EXPECT_TRUE(l.Allow("A").admitted);
  EXPECT_TRUE(l.Allow("B").admitted);
  // Once a key expires, it makes room.
  clock_.Advance(seconds(60));
  EXPECT_TRUE(l.Allow("C").admitted);
}

TEST_F(LimiterTest, UnknownStrategyActsAsEvictOldest) {
  Limiter l(1, seconds(60), 1, static_cast<CapacityStrategy>(7), &clock_);
  l.Allow("A");
  EXPECT_TRUE(l.Allow("B").admitted);
}

TEST_F(LimiterTest, DualEmptyKeys) {
  DualLimiter d(1, seconds(60), 2, seconds(3600), 10, CapacityStrategy::EvictOldest, &clock_);
  Decision none = d.Allow("", "");
  EXPECT_FALSE(none.admitted);
  EXPECT_EQ(none.wait, Duration::zero());

  // One key: that side alone.
  EXPECT_TRUE(d.Allow("s", "").admitted);
  Decision r = d.Allow("s", "");
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.wait, seconds(60));
  EXPECT_TRUE(d.Allow("", "ip").admitted);
  EXPECT_TRUE(d.Allow("", "ip").admitted);
  r = d.Allow("", "ip");
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.wait, seconds(3600));
  EXPECT_EQ(d.secondary().KeyCount(), 1u);
  EXPECT_EQ(d.primary().KeyCount(), 1u);
}

TEST_F(LimiterTest, DualRefusalLeavesTheOtherSideAlone) {
  DualLimiter d(5, seconds(60), 1, seconds(3600), 10, CapacityStrategy::EvictOldest, &clock_);
  ASSERT_TRUE(d.Allow("sess", "ip").admitted);
  clock_.Advance(seconds(10));
  Decision r = d.Allow("sess", "ip");  // the secondary is used up
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.wait, seconds(3590));
  EXPECT_EQ(d.primary().Peek("sess").remaining, 4);

  // And the other way round: a used-up primary leaves a fresh secondary key untouched.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.Allow("sess", "ip" + std::to_string(i)).admitted);
  r = d.Allow("sess", "fresh");
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.wait, seconds(50));
  EXPECT_EQ(d.secondary().Peek("fresh").remaining, 1);
  EXPECT_EQ(d.secondary().KeyCount(), 5u);
}

TEST_F(LimiterTest, DualGivesThePrimaryTokenBack) {
  // A full RejectNew table refuses a new secondary key, which no peek foresees.
  DualLimiter d(5, seconds(60), 5, seconds(60), 1, CapacityStrategy::RejectNew, &clock_);
  ASSERT_TRUE(d.Allow("p", "s1").admitted);
  EXPECT_EQ(d.primary().Peek("p").remaining, 4);
  Decision r = d.Allow("p", "s2");
  EXPECT_FALSE(r.admitted);
  EXPECT_EQ(r.wait, seconds(60));
  EXPECT_EQ(d.primary().Peek("p").remaining, 4);
  EXPECT_EQ(d.secondary().KeyCount(), 1u);
}

TEST(ConcurrencyLimiterTest, CapPerKey) {
  ConcurrencyLimiter c(3);
  EXPECT_FALSE(c.Acquire(""));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Acquire("k"));
  EXPECT_FALSE(c.Acquire("k"));
  EXPECT_TRUE(c.Acquire("other"));
  c.Release("k");
  EXPECT_TRUE(c.Acquire("k"));
  for (int i = 0; i < 3; ++i) c.Release("k");
  EXPECT_EQ(c.InFlight("k"), 0);
  c.Release("k");  // an unpaired release neither fails nor goes negative
  EXPECT_EQ(c.InFlight("k"), 0);
  EXPECT_TRUE(c.Acquire("k"));
  EXPECT_EQ(c.InFlight("k"), 1);
}

}  // namespace
}  // namespace brimoth::ratelimit
