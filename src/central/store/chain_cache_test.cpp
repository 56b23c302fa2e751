#include "src/central/store/chain_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/trust/trust.hpp"

namespace brimoth::store {
namespace {

const Time T0 = FromUnixSeconds(1'700'000'000);

std::unique_ptr<CachedChain> Replayed(std::string_view ws, std::int64_t bytes, Time at) {
  static const ManualClock clock(T0);
  trust::testing::ChainBuilder b{std::string(ws), T0};
  auto chain = trust::New(ws, &clock);
  EXPECT_THAT(chain, IsOk());
  const std::string genesis =
      b.Genesis(trust::testing::TestKey::FromNumber(1), trust::testing::TestKey::FromNumber(2));
  EXPECT_THAT(chain->Apply(genesis), IsOk());
  return std::make_unique<CachedChain>(CachedChain{std::move(*chain), 0, b.Head(), at, bytes});
}

TEST(ChainCache, TakeHandsTheChainOverAndStateAtWantsTheExactHead) {
  ChainCache cache;
  auto c = Replayed("w_1", 100, T0);
  const std::string head = c->head;
  cache.Put("w_1", std::move(c));
  EXPECT_TRUE(cache.StateAt("w_1", 0, head, T0).has_value());
  EXPECT_FALSE(cache.StateAt("w_1", 1, head, T0).has_value());
  EXPECT_FALSE(cache.StateAt("w_1", 0, "other", T0).has_value());
  // Not at a clock reading before the chain's own.
  EXPECT_FALSE(cache.StateAt("w_1", 0, head, T0 - std::chrono::seconds(1)).has_value());
  EXPECT_EQ(cache.Take("w_1", T0 - std::chrono::seconds(1)), nullptr);
  auto taken = cache.Take("w_1", T0);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->chain.Snapshot().Head, head);
  EXPECT_EQ(cache.Take("w_1", T0), nullptr);  // nobody else sees it while it is out
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ChainCache, BoundedByBytesLeastRecentlyUsedFirst) {
  const std::size_t one = ChainCache::CostOf(*Replayed("w_0", 1000, T0));
  ChainCache cache(3 * one);
  for (int i = 0; i < 3; ++i) cache.Put("w_" + std::to_string(i), Replayed("w_x", 1000, T0));
  auto head = Replayed("w_x", 1000, T0)->head;
  EXPECT_TRUE(cache.StateAt("w_0", 0, head, T0).has_value());  // w_0 used last now
  cache.Put("w_3", Replayed("w_x", 1000, T0));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_LE(cache.Bytes(), 3 * one);
  EXPECT_TRUE(cache.StateAt("w_0", 0, head, T0).has_value());
  EXPECT_FALSE(cache.StateAt("w_1", 0, head, T0).has_value());  // the least recently used
  // A chain larger than the whole bound is not kept, and replaces nothing else.
  cache.Put("w_big", Replayed("w_x", 10 * 1000, T0));
  EXPECT_FALSE(cache.StateAt("w_big", 0, head, T0).has_value());
  EXPECT_EQ(cache.Size(), 3u);
  // Many workspaces stay within the bound.
  for (int i = 0; i < 200; ++i) cache.Put("m_" + std::to_string(i), Replayed("w_x", 1000, T0));
  EXPECT_LE(cache.Bytes(), 3 * one);
  ChainCache none(0);
  none.Put("w_0", Replayed("w_x", 0, T0));
  EXPECT_EQ(none.Size(), 0u);
}

}  // namespace
}  // namespace brimoth::store
