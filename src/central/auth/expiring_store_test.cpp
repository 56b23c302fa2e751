#include "src/central/auth/expiring_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

Time StoreT0() { return FromUnixSeconds(1'800'000'000); }

TEST(ExpiringStore, FindTakeAndSizes) {
  ExpiringStore<std::string> s;
  s.Insert(SecretKey("a"), "first", StoreT0() + 600s);
  s.Insert(SecretKey("b"), "second", StoreT0() + 601s);
  ASSERT_NE(s.Find(SecretKey("a")), nullptr);
  EXPECT_EQ(s.Find(SecretKey("a"))->value, "first");
  EXPECT_EQ(s.Find(SecretKey("a"))->expires, StoreT0() + 600s);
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
  s.Insert(SecretKey("a"), 1, StoreT0() + 10s);
  s.Insert(SecretKey("b"), 2, StoreT0() + 20s);
  s.Insert(SecretKey("c"), 3, StoreT0() + 30s);
  (void)s.Take(SecretKey("b"));  // consumed: its entry is skipped, not counted

  EXPECT_EQ(s.ExpireUntil(StoreT0() + 10s - 1ns), 0u);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 20s), 1u);  // "a" at its expiry, and "b"'s entry
  EXPECT_EQ(s.OrderSize(), 1u);
  EXPECT_EQ(s.Find(SecretKey("a")), nullptr);
  EXPECT_NE(s.Find(SecretKey("c")), nullptr);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 1h), 1u);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.OrderSize(), 0u);
}

TEST(ExpiringStore, StopsAtTheFirstEntryNotYetExpired) {
  // Issue order is expiry order only while the clock moves forward; after a step back a later
  // entry may expire first, and it waits for the ones ahead of it.
  ExpiringStore<int> s;
  s.Insert(SecretKey("a"), 1, StoreT0() + 60s);
  s.Insert(SecretKey("b"), 2, StoreT0() + 10s);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 30s), 0u);
  EXPECT_NE(s.Find(SecretKey("b")), nullptr);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 60s), 2u);
}

TEST(ExpiringStore, KeyIssuedAgainBelongsToItsNewestEntry) {
  ExpiringStore<int> s;
  s.Insert(SecretKey("a"), 1, StoreT0() + 10s);
  (void)s.Take(SecretKey("a"));
  s.Insert(SecretKey("a"), 2, StoreT0() + 20s);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 15s), 0u);
  ASSERT_NE(s.Find(SecretKey("a")), nullptr);
  EXPECT_EQ(s.Find(SecretKey("a"))->value, 2);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 20s), 1u);
}

TEST(ExpiringStore, TakenItemsDoNotGrowTheIssueOrderWithoutBound) {
  ExpiringStore<int> s;
  s.Insert(SecretKey("kept"), 0, StoreT0() + 600s);
  for (int i = 0; i < 10000; ++i) {
    const auto key = SecretKey("k" + std::to_string(i));
    s.Insert(key, i, StoreT0() + 600s);
    ASSERT_TRUE(s.Take(key).has_value());
    ASSERT_LE(s.OrderSize(), 2 * s.Size() + 65) << i;
  }
  EXPECT_EQ(s.Size(), 1u);
  // What is still held keeps its place and its expiry.
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 600s - 1ns), 0u);
  EXPECT_EQ(s.ExpireUntil(StoreT0() + 600s), 1u);
  EXPECT_EQ(s.OrderSize(), 0u);
}

}  // namespace
}  // namespace brimoth::auth
