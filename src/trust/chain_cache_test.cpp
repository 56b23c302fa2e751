#include "src/trust/chain_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/json/parse.hpp>
#include <map>
#include <string>
#include <vector>

#include "src/base/task_pool.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/trust/trust.hpp"

namespace brimoth::trust {
namespace {
namespace chain_cache_test {

using namespace std::chrono_literals;

const Time T0 = FromUnixSeconds(1'700'000'000);

// A chain of `extra` + 1 entries of workspace `ws`, checked at `at`. The entries are made once
// per workspace and length, so that their signatures are checked once.
Result<std::unique_ptr<CachedChain>> Replayed(const std::string& ws, Time at, int extra = 0) {
  static std::map<std::pair<std::string, int>, std::vector<std::string>> made;
  std::vector<std::string>& entries = made[{ws, extra}];
  if (entries.empty()) {
    testing::ChainBuilder b{ws, T0};
    const auto root = testing::TestKey::FromNumber(1);
    entries.push_back(b.Genesis(root, testing::TestKey::FromNumber(2)));
    for (int i = 0; i < extra; ++i) {
      entries.push_back(b.AddNode(testing::AsDevice(root), testing::TestKey::FromNumber(100 + i)));
    }
  }
  BRIMOTH_ASSIGN_OR_RETURN(auto c, CachedChain::New(ws, at));
  for (const auto& e : entries) BRIMOTH_RETURN_IF_ERROR(c->chain().Apply(e));
  c->seq = extra;
  c->head = c->chain().Snapshot().Head;
  return c;
}

TEST(ChainCache, TakeHandsTheChainOverAndStateAtWantsTheExactHeadAtALaterReading) {
  ChainCache cache;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto c, Replayed("w_1", T0));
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
  for (Time at : {T0 + 1s, T0, T0 + 2s}) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto at_head, Replayed("w_1", at));
    cache.Put("w_1", std::move(at_head));
  }
  EXPECT_NE(cache.StateAt("w_1", 0, head, T0), nullptr);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto longer, Replayed("w_1", T0 + 1s, 2));
  const std::string head2 = longer->head;
  cache.Put("w_1", std::move(longer));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto earlier, Replayed("w_1", T0));
  cache.Put("w_1", std::move(earlier));
  EXPECT_EQ(cache.StateAt("w_1", 0, head, T0 + 1s), nullptr);
  EXPECT_NE(cache.StateAt("w_1", 2, head2, T0 + 1s), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ChainCache, BoundedByBytesLeastRecentlyUsedFirst) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto sized, Replayed("w_x", T0, 20));
  sized->state = std::make_shared<const State>(sized->chain().Snapshot());
  const std::size_t one = ChainCache::CostOf(*sized);
  const std::string head = sized->head;
  ChainCache cache(3 * one);
  for (int i = 0; i < 3; ++i) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto c, Replayed("w_x", T0, 20));
    cache.Put("w_" + std::to_string(i), std::move(c));
  }
  EXPECT_NE(cache.StateAt("w_0", 20, head, T0), nullptr);  // w_0 used last now
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto fourth, Replayed("w_x", T0, 20));
  cache.Put("w_3", std::move(fourth));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_LE(cache.Bytes(), 3 * one);
  EXPECT_NE(cache.StateAt("w_0", 20, head, T0), nullptr);
  EXPECT_EQ(cache.StateAt("w_1", 20, head, T0), nullptr);  // the least recently used
  // A chain larger than the whole bound is not kept, and replaces nothing else.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto big, Replayed("w_x", T0, 200));
  cache.Put("w_big", std::move(big));
  EXPECT_EQ(cache.Take("w_big", T0), nullptr);
  EXPECT_EQ(cache.Size(), 3u);
  ChainCache none(0);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto small, Replayed("w_x", T0));
  none.Put("w_0", std::move(small));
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
      BRIMOTH_ASSERT_OK_AND_ASSIGN(auto c, Replayed("w_x", T0, extra));
      cache.Put("w_" + std::to_string(i), std::move(c));
    }
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LE(cache.Bytes(), bound);
    EXPECT_GT(cache.Size(), extra == 0 ? 100u : 2u) << extra;
    // Under a sanitizer the allocator keeps no such count.
    if (before == 0 && after == 0) continue;
    EXPECT_LE(after - std::min(after, before), bound + bound / 8) << extra;
  }
}

// A kept chain's snapshot shares the chain's records: the chain with it takes at most half as
// much heap again as the chain alone (here it adds a few fields), and the next head's snapshot,
// taken while the last one is still held, adds what the entry between them changed, not a copy
// of every record. What the cache counts covers the heap both take.
TEST(ChainCache, ASnapshotCostsWhatChangedBesideItsChain) {
  using testing::AsDevice;
  using testing::TestKey;
  const std::string ws = "w_heap";
  testing::ChainBuilder b{ws, T0};
  const TestKey root = TestKey::FromNumber(1);
  std::vector<std::string> entries{b.Genesis(root, TestKey::FromNumber(2))};
  std::string last;
  for (std::uint32_t i = 0; entries.size() < 3001; ++i) {
    if (i % 10 == 0) {
      entries.push_back(b.AddNode(AsDevice(root), TestKey::FromNumber(50000 + i)));
    } else if (last.empty()) {
      const TestKey key = TestKey::FromNumber(100 + i);
      entries.push_back(b.AddDevice(AsDevice(root), key));
      last = key.DeviceID();
    } else {
      entries.push_back(b.RevokeDevice(AsDevice(root), last));
      last.clear();
    }
  }
  const std::string next = b.AddDevice(AsDevice(root), TestKey::FromNumber(99999));
  auto replayed = [&]() -> Result<std::unique_ptr<CachedChain>> {
    BRIMOTH_ASSIGN_OR_RETURN(auto c, CachedChain::New(ws, b.Now()));
    BRIMOTH_RETURN_IF_ERROR(c->chain().Replay(entries, nullptr, false));
    return c;
  };
  // Every signature checked once, so the cache of them grows no more below.
  ASSERT_THAT(replayed(), IsOk());

  const std::size_t heap0 = mallinfo2().uordblks;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(std::unique_ptr<CachedChain> c, replayed());
  const std::size_t heap_alone = mallinfo2().uordblks;
  const std::size_t cost_alone = ChainCache::CostOf(*c);
  c->state = std::make_shared<const State>(c->chain().Snapshot());
  const std::size_t heap_with = mallinfo2().uordblks;
  const std::size_t cost_with = ChainCache::CostOf(*c);
  const std::shared_ptr<const State> held = c->state;
  ASSERT_THAT(c->chain().Apply(next), IsOk());
  c->state = std::make_shared<const State>(c->chain().Snapshot());
  const std::size_t heap_next = mallinfo2().uordblks;

  EXPECT_EQ(held->Devices.size() + 1, c->state->Devices.size());
  EXPECT_LE(cost_with, cost_alone + cost_alone / 2);
  // Under a sanitizer the allocator keeps no such count.
  if (heap0 == 0 && heap_next == 0) return;
  const std::size_t chain = heap_alone - heap0, both = heap_with - heap0;
  EXPECT_LE(both, chain + chain / 2);
  EXPECT_LE(heap_with - heap_alone, std::size_t{1} << 10);
  // The entry's text and records, and the paths to the two records it changed in the devices'
  // tree, far below the records of the chain's 1,500 devices.
  EXPECT_LE(heap_next - heap_with, std::size_t{16} << 10);
  EXPECT_LE(both, cost_with + cost_with / 8);
}

// Node checks and the relay read chains through StateAtHead, which replays on the cache's pool:
// the state, or the refusal of a bad stored entry, is that of the replay on the calling thread,
// from nothing and from a kept chain at an earlier head.
TEST(StateAtHead, OnAPoolAnswersAsOnTheCallingThread) {
  using testing::AsDevice;
  using testing::TestKey;
  const std::string ws = "w_pool";
  testing::ChainBuilder b{ws, T0};
  const TestKey root = TestKey::FromNumber(1);
  std::vector<std::string> good{b.Genesis(root, TestKey::FromNumber(2))};
  for (std::uint32_t i = 0; good.size() < 40; ++i) {
    const TestKey key = TestKey::FromNumber(200 + i);
    good.push_back(i % 2 ? b.AddDevice(AsDevice(root), key) : b.AddNode(AsDevice(root), key));
  }
  const Time now = b.Now() + 1min;
  // The chain with entry `at` (after the kept head, 10) signed again: by a key that is not the
  // signer's, or by the signer with a ts past the clock's window.
  auto spoilt = [&](std::size_t at, bool future) {
    boost::json::object doc = boost::json::parse(good[at]).as_object();
    doc.erase("sig");
    if (future) doc["ts"] = testing::EntryTime(now + 1h);
    std::vector<std::string> out = good;
    out[at] = testing::SignEntry(doc, future ? root : TestKey::FromNumber(99));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string_view code;  // empty: the chain replays
  };
  const Case cases[] = {
      {"good", good, ""},
      {"bad signature at 12", spoilt(12, false), kSignature.text},
      {"bad signature at 39", spoilt(39, false), kSignature.text},
      {"future ts at 20", spoilt(20, true), kTime.text},
  };
  auto from = [](const std::vector<std::string>& entries, std::size_t last) -> EntriesFrom {
    return [&entries, last](std::int64_t seq) -> Result<std::vector<std::string>> {
      return std::vector<std::string>(entries.begin() + seq, entries.begin() + last + 1);
    };
  };
  // What StateAtHead gives for the whole chain: its state, or its trust code.
  struct Answer {
    std::optional<State> state;
    std::string code;
    bool operator==(const Answer&) const = default;
  };
  auto answer = [&](const Case& c, std::shared_ptr<TaskPool> pool, bool kept) -> Result<Answer> {
    DefaultSignatureCache().Clear();  // every signature checked by this replay itself
    ChainCache cache(kDefaultChainCacheBytes, std::move(pool));
    if (kept) {
      BRIMOTH_ASSIGN_OR_RETURN(auto head, Hash(good[10]));
      BRIMOTH_RETURN_IF_ERROR(StateAtHead(cache, ws, 10, head, now, from(good, 10)));
    }
    const std::size_t last = c.entries.size() - 1;
    BRIMOTH_ASSIGN_OR_RETURN(auto head, Hash(c.entries.back()));
    auto state =
        StateAtHead(cache, ws, static_cast<std::int64_t>(last), head, now, from(c.entries, last));
    if (state) return Answer{**state, ""};
    auto code = CodeOf(state.error());
    return Answer{std::nullopt, code ? std::string(code->text) : state.error().Message()};
  };
  const auto pool = std::make_shared<TaskPool>(3);
  for (const Case& c : cases) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept" : ""));
      BRIMOTH_ASSERT_OK_AND_ASSIGN(const Answer alone, answer(c, nullptr, kept));
      BRIMOTH_ASSERT_OK_AND_ASSIGN(const Answer on_pool, answer(c, pool, kept));
      EXPECT_TRUE(on_pool == alone) << c.name << (kept ? ", kept" : "");
      EXPECT_EQ(alone.code, c.code) << c.name;
      if (c.code.empty()) {
        ASSERT_TRUE(alone.state);
        EXPECT_EQ(alone.state->Seq, 39);
      }
    }
  }
}

}  // namespace chain_cache_test
}  // namespace
}  // namespace brimoth::trust
