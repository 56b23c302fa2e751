#include "src/trust/signature_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// Lookups take no lock. Beside a writer that fills the tables over and over (each growth and
// each change of generation moves or empties what the readers are reading), a lookup finds an
// item's own value or nothing, and never finds what was never remembered.
TEST(SignatureCache, LookupsBesideChangesSeeOnlyWhatWasRemembered) {
  constexpr std::uint64_t kItems = 200000;
  constexpr int kReaders = 3;
  SignatureCache cache(256);
  std::latch start(kReaders + 1);
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, invented{0};
  std::atomic<std::uint64_t> found{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(r + 1);
      while (!done.load(std::memory_order_acquire)) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t upto = written.load(std::memory_order_acquire);
        if (upto == 0) continue;
        // The latest items and the one being written now: those a change is likely to meet.
        const std::uint64_t i = upto + 1 - (x >> 33) % std::min<std::uint64_t>(upto + 1, 8);
        if (auto h = cache.EntryHash(Text(i))) {
          found.fetch_add(1, std::memory_order_relaxed);
          if (*h != HashOf(i)) wrong.fetch_add(1);
        }
        if (cache.EntryHash(Text(kItems + (x >> 40))).has_value()) invented.fetch_add(1);
      }
    });
  }
  start.arrive_and_wait();
  for (std::uint64_t i = 0; i < kItems; ++i) {
    cache.RememberEntryHash(Text(i), HashOf(i));
    written.store(i + 1, std::memory_order_release);
    if (i % 500 == 499) cache.Clear();
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(invented.load(), 0);
  EXPECT_GT(found.load(), 0u);
}

}  // namespace
}  // namespace brimoth::trust
