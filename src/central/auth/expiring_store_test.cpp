#include "src/central/auth/expiring_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

Time T0() { return FromUnixSeconds(1'800'000'000); }

TEST(ExpiringStore, FindTakeAndSizes) {
  ExpiringStore<std::string> s;
  s.Insert(SecretKey("a"), "first", T0() + 600s);
  s.Insert(SecretKey("b"), "second", T0() + 601s);
  ASSERT_NE(s.Find(SecretKey("a")), nullptr);
  EXPECT_EQ(s.Find(SecretKey("a"))->value, "first");
  EXPECT_EQ(s.Find(SecretKey("a"))->expires, T0() + 600s);
  EXPECT_EQ(s.Find(SecretKey("c")), nullptr);

  auto taken = s.Take(SecretKey("a"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->value, "first");
  EXPECT_FALSE(s.Take(SecretKey("a")).has_value()) << "an item is taken once";
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_EQ(s.OrderSize(), 2u) << "the taken item's entry waits for its expiry";
}

TEST(ExpiringStore, ExpiresFromTheFrontUpToAndIncludingNow) {
  ExpiringStore<int> s;
  s.Insert(SecretKey("a"), 1, T0() + 10s);
  s.Insert(SecretKey("b"), 2, T0() + 20s);
  s.Insert(SecretKey("c"), 3, T0() + 30s);
  (void)s.Take(SecretKey("b"));  // consumed: its entry is skipped, not counted

  EXPECT_EQ(s.ExpireUntil(T0() + 10s - 1ns), 0u);
  EXPECT_EQ(s.ExpireUntil(T0() + 20s), 1u);  // "a" at its expiry, and "b"'s entry
  EXPECT_EQ(s.OrderSize(), 1u);
  EXPECT_EQ(s.Find(SecretKey("a")), nullptr);
  EXPECT_NE(s.Find(SecretKey("c")), nullptr);
  EXPECT_EQ(s.ExpireUntil(T0() + 1h), 1u);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.OrderSize(), 0u);
}

TEST(ExpiringStore, StopsAtTheFirstEntryNotYetExpired) {
  // Issue order is expiry order only while the clock moves forward; after a step back a later
  // entry may expire first, and it waits for the ones ahead of it.
  ExpiringStore<int> s;
  s.Insert(SecretKey("a"), 1, T0() + 60s);
  s.Insert(SecretKey("b"), 2, T0() + 10s);
  EXPECT_EQ(s.ExpireUntil(T0() + 30s), 0u);
  EXPECT_NE(s.Find(SecretKey("b")), nullptr);
  EXPECT_EQ(s.ExpireUntil(T0() + 60s), 2u);
}

TEST(ExpiringStore, KeyIssuedAgainBelongsToItsNewestEntry) {
  ExpiringStore<int> s;
  s.Insert(SecretKey("a"), 1, T0() + 10s);
  (void)s.Take(SecretKey("a"));
  s.Insert(SecretKey("a"), 2, T0() + 20s);
  EXPECT_EQ(s.ExpireUntil(T0() + 15s), 0u);
  ASSERT_NE(s.Find(SecretKey("a")), nullptr);
  EXPECT_EQ(s.Find(SecretKey("a"))->value, 2);
  EXPECT_EQ(s.ExpireUntil(T0() + 20s), 1u);
}

}  // namespace
}  // namespace brimoth::auth
