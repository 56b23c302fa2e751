#include "src/central/store/chain_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/trust/trust.hpp"

namespace brimoth::store {
namespace {

using namespace std::chrono_literals;

const Time T0 = FromUnixSeconds(1'700'000'000);

// A chain of `extra` + 1 entries of workspace `ws`, checked at `at`. The entries are made once
// per workspace and length, so that their signatures are checked once.
std::unique_ptr<CachedChain> Replayed(const std::string& ws, Time at, int extra = 0) {
  static std::map<std::pair<std::string, int>, std::vector<std::string>> made;
  std::vector<std::string>& entries = made[{ws, extra}];
  if (entries.empty()) {
    trust::testing::ChainBuilder b{ws, T0};
    const auto root = trust::testing::TestKey::FromNumber(1);
    entries.push_back(b.Genesis(root, trust::testing::TestKey::FromNumber(2)));
    for (int i = 0; i < extra; ++i) {
      entries.push_back(b.AddNode(trust::testing::AsDevice(root),
                                  trust::testing::TestKey::FromNumber(100 + i)));
    }
  }
  auto c = CachedChain::New(ws, at);
  EXPECT_THAT(c, IsOk());
  for (const auto& e : entries) EXPECT_THAT((*c)->chain().Apply(e), IsOk());
  (*c)->seq = extra;
  (*c)->head = (*c)->chain().Snapshot().Head;
  return std::move(*c);
}

TEST(ChainCache, TakeHandsTheChainOverAndStateAtWantsTheExactHeadAtALaterReading) {
  ChainCache cache;
  auto c = Replayed("w_1", T0);
  const std::string head = c->head;
  cache.Put("w_1", std::move(c));
  EXPECT_NE(cache.StateAt("w_1", 0, head, T0), nullptr);
  EXPECT_NE(cache.StateAt("w_1", 0, head, T0 + 1h), nullptr);
  EXPECT_EQ(cache.StateAt("w_1", 1, head, T0), nullptr);
  EXPECT_EQ(cache.StateAt("w_1", 0, "other", T0), nullptr);
  EXPECT_EQ(cache.StateAt("w_2", 0, head, T0), nullptr);
  // Not at a clock reading before the chain's own.
  EXPECT_EQ(cache.StateAt("w_1", 0, head, T0 - 1ms), nullptr);
  EXPECT_EQ(cache.Take("w_1", T0 - 1ms), nullptr);
  auto taken = cache.Take("w_1", T0);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->chain().Snapshot().Head, head);
  EXPECT_EQ(cache.Take("w_1", T0), nullptr);  // nobody else sees it while it is out
  EXPECT_EQ(cache.Size(), 0u);

  // Of two chains at one head the one checked earlier stays; a later head replaces either, and
  // an earlier head replaces no later one.
  cache.Put("w_1", Replayed("w_1", T0 + 1s));
  cache.Put("w_1", Replayed("w_1", T0));
  cache.Put("w_1", Replayed("w_1", T0 + 2s));
  EXPECT_NE(cache.StateAt("w_1", 0, head, T0), nullptr);
  auto longer = Replayed("w_1", T0 + 1s, 2);
  const std::string head2 = longer->head;
  cache.Put("w_1", std::move(longer));
  cache.Put("w_1", Replayed("w_1", T0));
  EXPECT_EQ(cache.StateAt("w_1", 0, head, T0 + 1s), nullptr);
  EXPECT_NE(cache.StateAt("w_1", 2, head2, T0 + 1s), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ChainCache, BoundedByBytesLeastRecentlyUsedFirst) {
  const std::size_t one = [] {
    auto c = Replayed("w_x", T0, 20);
    c->state = std::make_shared<const trust::State>(c->chain().Snapshot());
    return ChainCache::CostOf(*c);
  }();
  ChainCache cache(3 * one);
  for (int i = 0; i < 3; ++i) cache.Put("w_" + std::to_string(i), Replayed("w_x", T0, 20));
  const std::string head = Replayed("w_x", T0, 20)->head;
  EXPECT_NE(cache.StateAt("w_0", 20, head, T0), nullptr);  // w_0 used last now
  cache.Put("w_3", Replayed("w_x", T0, 20));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_LE(cache.Bytes(), 3 * one);
  EXPECT_NE(cache.StateAt("w_0", 20, head, T0), nullptr);
  EXPECT_EQ(cache.StateAt("w_1", 20, head, T0), nullptr);  // the least recently used
  // A chain larger than the whole bound is not kept, and replaces nothing else.
  cache.Put("w_big", Replayed("w_x", T0, 200));
  EXPECT_EQ(cache.Take("w_big", T0), nullptr);
  EXPECT_EQ(cache.Size(), 3u);
  ChainCache none(0);
  none.Put("w_0", Replayed("w_x", T0));
  EXPECT_EQ(none.Size(), 0u);
}

// The bound is one of memory: what the cache counts covers what the kept chains take from the
// heap, for short chains (which must not cost a large block each) and long ones alike.
TEST(ChainCache, ManyWorkspacesStayWithinTheBoundInHeapBytes) {
  for (int extra : {0, 300}) {
    const std::size_t bound = std::size_t{4} << 20;
    ChainCache cache(bound);
    const std::size_t before = mallinfo2().uordblks;
    const int workspaces = extra == 0 ? 400 : 40;
    for (int i = 0; i < workspaces; ++i) {
      cache.Put("w_" + std::to_string(i), Replayed("w_x", T0, extra));
    }
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LE(cache.Bytes(), bound);
    EXPECT_GT(cache.Size(), extra == 0 ? 100u : 2u) << extra;
    // Under a sanitizer the allocator keeps no such count.
    if (before == 0 && after == 0) continue;
    EXPECT_LE(after - std::min(after, before), bound + bound / 8) << extra;
  }
}

}  // namespace
}  // namespace brimoth::store
