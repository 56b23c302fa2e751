/*
 * Checks when a stored replay is reused, replaced or evicted. The records carry only a seq, a head
 * and a reading, which is all the cache compares.
 */
#include "src/central/nodeauth/replay_cache.hpp"

#include <gtest/gtest.h>

namespace brimoth::nodeauth {
namespace {

using namespace std::chrono_literals;

const Time T0 = FromUnixSeconds(1'767'261'600);

std::shared_ptr<const ChainNodes> Replay(std::int64_t seq, std::string head, Time at) {
  auto n = std::make_shared<ChainNodes>();
  n->Seq = seq;
  n->Head = std::move(head);
  n->At = at;
  return n;
}

TEST(ReplayCache, ReusesOnlyTheSameHeadAtALaterReading) {
  ReplayCache cache;
  cache.Put("w_1", Replay(4, "h4", T0));
  EXPECT_NE(cache.Find("w_1", 4, "h4", T0), nullptr);
  EXPECT_NE(cache.Find("w_1", 4, "h4", T0 + 1h), nullptr);
  EXPECT_EQ(cache.Find("w_1", 4, "h4", T0 - 1ms), nullptr);
  EXPECT_EQ(cache.Find("w_1", 5, "h4", T0), nullptr);
  EXPECT_EQ(cache.Find("w_1", 4, "other", T0), nullptr);
  EXPECT_EQ(cache.Find("w_2", 4, "h4", T0), nullptr);

  // A later replay of the same chain keeps the earlier reading; a new head replaces it.
  cache.Put("w_1", Replay(4, "h4", T0 + 1s));
  // This reading hits only because the T0 record was kept; had the T0 + 1s one replaced it, T0
  // would lie before its reading and miss.
  EXPECT_NE(cache.Find("w_1", 4, "h4", T0), nullptr);
  cache.Put("w_1", Replay(5, "h5", T0 + 1s));
  EXPECT_EQ(cache.Find("w_1", 4, "h4", T0 + 1s), nullptr);
  EXPECT_NE(cache.Find("w_1", 5, "h5", T0 + 1s), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ReplayCache, DropsTheLeastRecentlyUsedWorkspace) {
  ReplayCache cache(2);
  cache.Put("w_1", Replay(0, "a", T0));
  cache.Put("w_2", Replay(0, "b", T0));
  ASSERT_NE(cache.Find("w_1", 0, "a", T0), nullptr);  // w_2 is now the oldest use
  // Both places are taken, so this Put evicts from the back. Without the Find above, which moved
  // w_1 to the front, w_1 would be dropped instead of w_2.
  cache.Put("w_3", Replay(0, "c", T0));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_NE(cache.Find("w_1", 0, "a", T0), nullptr);
  EXPECT_EQ(cache.Find("w_2", 0, "b", T0), nullptr);
  EXPECT_NE(cache.Find("w_3", 0, "c", T0), nullptr);

  // With no capacity Put returns before storing, so even an exact match misses.
  ReplayCache none(0);
  none.Put("w_1", Replay(0, "a", T0));
  EXPECT_EQ(none.Find("w_1", 0, "a", T0), nullptr);
}

}  // namespace
}  // namespace brimoth::nodeauth
