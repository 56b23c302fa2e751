#include "src/trust/signature_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/trust/testing/failing_allocation.hpp"

namespace brimoth::trust {
namespace {

crypto::Digest Text(std::uint64_t i) { return crypto::Sha256("text " + std::to_string(i)); }
crypto::Digest HashOf(std::uint64_t i) { return crypto::Sha256("hash " + std::to_string(i)); }

// What is remembered is found with its own value; a generation that fills up goes, except what
// was looked up meanwhile; Clear forgets everything; the counts count every lookup.
TEST(SignatureCache, EntryHashesAreKeptByGenerationAndCounted) {
  SignatureCache cache(128);  // eight items a shard and generation
  cache.RememberEntryHash(Text(0), HashOf(0));
  EXPECT_EQ(cache.EntryHash(Text(0)), HashOf(0));
  EXPECT_EQ(cache.EntryHash(Text(1)), std::nullopt);

  // Far more than the bound: the first item would have gone long ago but for its lookups, each
  // before its shard could fill a generation twice.
  for (std::uint64_t i = 1; i < 2000; ++i) {
    cache.RememberEntryHash(Text(i), HashOf(i));
    if (i % 4 == 0) {
      EXPECT_EQ(cache.EntryHash(Text(0)), HashOf(0)) << "after " << i;
    }
  }
  EXPECT_EQ(cache.EntryHash(Text(1999)), HashOf(1999));
  int kept = 0;
  for (std::uint64_t i = 1; i < 1000; ++i) kept += cache.EntryHash(Text(i)).has_value() ? 1 : 0;
  EXPECT_EQ(kept, 0);

  cache.Clear();
  EXPECT_EQ(cache.EntryHash(Text(0)), std::nullopt);
  EXPECT_EQ(cache.EntryHash(Text(1999)), std::nullopt);
  cache.RememberEntryHash(Text(7), HashOf(7));
  EXPECT_EQ(cache.EntryHash(Text(7)), HashOf(7));

  const auto stats = cache.GetStats();
  EXPECT_EQ(stats.entry_hits + stats.entry_misses, 2u + 499u + 1u + 999u + 2u + 1u);
  EXPECT_EQ(stats.hits + stats.misses, 0u);
}

// A lookup that meets a change waits for it under the lock, also after a change that threw: the
// shard's first growth fails, and a lookup made while a second change of that shard stands
// still (inside its own growth's allocation, the lock held) may answer only once it is done.
TEST(SignatureCache, LookupsWaitForChangesAfterAChangeThatThrew) {
  SignatureCache cache(4096);
  testing::FailNthAllocation(1);
  EXPECT_THROW(cache.RememberEntryHash(Text(1), HashOf(1)), std::bad_alloc);
  EXPECT_EQ(cache.EntryHash(Text(1)), std::nullopt);

  std::latch stopped(1), answered(1);
  std::atomic<bool> answered_while_stopped{false};
  std::optional<crypto::Digest> seen;
  std::thread writer([&] {
    testing::RunAtNthAllocation(1, [&] {
      stopped.count_down();
      // Seconds of margin: a lookup that skipped the lock answers at once.
      for (int i = 0; i < 2000 && !answered.try_wait(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      answered_while_stopped = answered.try_wait();
    });
    cache.RememberEntryHash(Text(1), HashOf(1));
  });
  stopped.wait();
  std::thread reader([&] {
    seen = cache.EntryHash(Text(1));
    answered.count_down();
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(answered_while_stopped.load());
  EXPECT_EQ(seen, HashOf(1));
}

// Lookups take no lock. Beside a writer that fills a fresh cache each round (every table grows
// several times over beside the readers, each change of generation empties one, and a clear
// empties them all), a lookup finds an item's own value or nothing, and never finds what was
// never remembered. Once a round, one of the writer's allocations fails: the change it was part
// of throws, and every change after it must still be one that lookups see as a change.
TEST(SignatureCache, LookupsBesideChangesSeeOnlyWhatWasRemembered) {
  constexpr int kRounds = 4;
  constexpr std::uint64_t kItems = 24000;  // a round's
  constexpr std::uint64_t kFailAt = 2000;  // while the first generations still grow
  constexpr std::uint64_t kGrown = 12000;  // from here on, clears every 500 items
  constexpr int kReaders = 3;
  std::vector<crypto::Digest> texts, hashes;
  for (std::uint64_t i = 0; i < kItems; ++i) {
    texts.push_back(Text(i));
    hashes.push_back(HashOf(i));
  }
  std::unique_ptr<SignatureCache> cache;
  std::barrier sync(kReaders + 1);
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, invented{0};
  std::atomic<std::uint64_t> found{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(r + 1);
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();  // the round's cache is made
        while (!done.load(std::memory_order_acquire)) {
          x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          const std::uint64_t upto = written.load(std::memory_order_acquire);
          if (upto == 0) continue;
          // The latest items and the one being written now: those a change is likely to meet.
          const std::uint64_t i =
              std::min(kItems - 1, upto - (x >> 33) % std::min<std::uint64_t>(upto, 8));
          if (auto h = cache->EntryHash(texts[i])) {
            found.fetch_add(1, std::memory_order_relaxed);
            if (*h != hashes[i]) wrong.fetch_add(1);
          }
          if (cache->EntryHash(Text(kItems + (x >> 40))).has_value()) invented.fetch_add(1);
        }
        sync.arrive_and_wait();  // the round is over
      }
    });
  }
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    // 256 items a shard and generation: tables grow from 64 slots to 512.
    cache = std::make_unique<SignatureCache>(4096);
    written.store(0, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    sync.arrive_and_wait();
    for (std::uint64_t i = 0; i < kItems; ++i) {
      // Nothing but the cache allocates on this thread here: the next growth's first, second or
      // third allocation fails (its table, the table's slots, the list of arrays kept).
      if (i == kFailAt) testing::FailNthAllocation(1 + static_cast<std::size_t>(round % 3));
      try {
        cache->RememberEntryHash(texts[i], hashes[i]);
      } catch (const std::bad_alloc&) {
        ++failures;
      }
      written.store(i + 1, std::memory_order_release);
      if (i >= kGrown && i % 500 == 499) cache->Clear();
    }
    testing::FailNthAllocation(0);
    done.store(true, std::memory_order_release);
    sync.arrive_and_wait();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, kRounds);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(invented.load(), 0);
  EXPECT_GT(found.load(), 0u);
}

}  // namespace
}  // namespace brimoth::trust
