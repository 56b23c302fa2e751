// Request-edge hot paths: a limiter call on a hot key, and location lookups in a table of one
// million ranges. The lookup benchmarks also count heap allocations per lookup, which must be
// zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/base/ip.hpp"
#include "src/central/iploc/iploc.hpp"
#include "src/central/ratelimit/limiter.hpp"

// The counting operator new below pairs with its own delete; GCC cannot see that through
// inlining and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts calls to the replaced operator new in the whole process, on whatever thread. Relaxed
// order is enough because it is only a tally, and a lookup benchmark takes the difference of two
// readings.
std::atomic<long long> g_allocs{0};
}  // namespace

// The standard new[] forwards here, so strings and vectors are counted too. Memory taken straight
// from malloc or through an over-aligned new is not.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion, so a zero-size request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brimoth {
namespace {

using ratelimit::CapacityStrategy;
using ratelimit::Limiter;

void BM_LimiterAllowHotKey(benchmark::State& state) {
  // A limit no run reaches, so every call takes the admitting path on one known key.
  static Limiter limiter(1 << 30, std::chrono::hours(1), 10000, CapacityStrategy::EvictOldest);
  const std::string key = "198.51.100.23";
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Allow(key));
  state.SetItemsProcessed(state.iterations());
}
// With four threads the function runs once per thread, and its static limiter is shared, so that
// run also measures contention on one key.
BENCHMARK(BM_LimiterAllowHotKey)->Threads(1)->Threads(4);

void BM_LimiterAllowManyKeys(benchmark::State& state) {
  // A full table of 10000 live keys, each call on a known key in turn.
  Limiter limiter(1 << 30, std::chrono::hours(1), 10000, CapacityStrategy::EvictOldest);
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i)
    keys.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // Fills the table before timing starts, so the loop below never inserts a new key.
  for (const auto& k : keys) limiter.Allow(k);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterAllowManyKeys);

constexpr int kRanges = 1'000'000;

// One million IPv4 ranges of 2048 addresses, 4096 apart, over 250 locations.
const iploc::DB& V4Table() {
  // Built on the first call, which the benchmarks make before their timed loops, then kept for
  // later runs.
  static const iploc::DB db = [] {
    std::string csv = "start_ip,end_ip,country_code,country,region,city\n";
    csv.reserve(64u * kRanges);
    for (std::uint32_t i = 0; i < kRanges; ++i) {
      std::uint32_t start = i * 4096u;
      csv += IPAddr::FromV4Uint(start).String() + "," + IPAddr::FromV4Uint(start + 2047).String() +
             ",C" + std::to_string(i % 250) + ",Country " + std::to_string(i % 250) +
             ",Region,City " + std::to_string(i % 250) + "\n";
    }
    std::istringstream in(std::move(csv));
    return std::move(*iploc::ParseReader(in));
  }();
  return db;
}

// One million IPv6 ranges, each the lower half of a /40 block whose number i sits in bytes 2 to 4.
// Block 1 runs from 2400:0:100:: to 2400:0:17f:ffff:ffff:ffff:ffff:ffff.
const iploc::DB& V6Table() {
  static const iploc::DB db = [] {
    std::string csv;
    csv.reserve(96u * kRanges);
    for (std::uint32_t i = 0; i < kRanges; ++i) {
      std::array<std::uint8_t, 16> b{0x24, 0x00};
      b[2] = static_cast<std::uint8_t>(i >> 16);
      b[3] = static_cast<std::uint8_t>(i >> 8);
      b[4] = static_cast<std::uint8_t>(i);
      // The start must become text before the same array is overwritten with the end address.
      std::string start = IPAddr::From16(b).String();
      b[5] = 0x7f;
      for (int k = 6; k < 16; ++k) b[k] = 0xff;
      csv += start + "," + IPAddr::From16(b).String() + ",C" + std::to_string(i % 250) +
             ",Country,Region,City\n";
    }
    std::istringstream in(std::move(csv));
    return std::move(*iploc::ParseReader(in));
  }();
  return db;
}

// The fixed seed gives every run the same addresses. Rejected draws are replaced, so the result
// holds n addresses.
std::vector<IPAddr> RandomV4(int n) {
  std::mt19937 rng(42);
  std::vector<IPAddr> out;
  while (static_cast<int>(out.size()) < n) {
    IPAddr ip = IPAddr::FromV4Uint(static_cast<std::uint32_t>(rng()));
    if (!iploc::IsReservedOrPrivate(ip)) out.push_back(ip);  // measure the search itself
  }
  return out;
}

void BM_IplocLookupAddrV4(benchmark::State& state) {
  const iploc::DB& db = V4Table();
  // A power of two, so the mask in the loop wraps the index without a division: 65,536 becomes 0.
  const auto addrs = RandomV4(1 << 16);
  const Context ctx = Context::Background();
  std::size_t i = 0, found = 0;
  // Read after the table and addresses are built, which keeps their allocations out of the count.
  long long before = g_allocs.load();
  for (auto _ : state) {
    auto r = db.LookupAddr(ctx, addrs[i++ & (addrs.size() - 1)]);
    found += r->found;
    benchmark::DoNotOptimize(r);
  }
  // The right side of an assignment is evaluated first, so the allocations for the counter's own
  // name and map entry are not included.
  state.counters["allocs_per_lookup"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  // Ranges cover 2048 of every 4096 addresses, so about half the lookups within the table's span
  // should hit.
  state.counters["found_ratio"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["ranges"] = static_cast<double>(db.IPv4Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IplocLookupAddrV4);

void BM_IplocLookupTextV4(benchmark::State& state) {
  const iploc::DB& db = V4Table();
  std::vector<std::string> texts;
  // Formatted ahead of the loop, so only the lookup from text is timed and counted.
  for (const auto& ip : RandomV4(1 << 16)) texts.push_back(ip.String());
  const Context ctx = Context::Background();
  std::size_t i = 0;
  long long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(db.Lookup(ctx, texts[i++ & (texts.size() - 1)]));
  state.counters["allocs_per_lookup"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IplocLookupTextV4);

void BM_IplocLookupAddrV6(benchmark::State& state) {
  const iploc::DB& db = V6Table();
  std::mt19937_64 rng(7);
  std::vector<IPAddr> addrs;
  for (int k = 0; k < (1 << 16); ++k) {
    std::array<std::uint8_t, 16> b{0x24, 0x00};
    std::uint64_t r = rng();
    // Spreads the eight random bytes over bytes 2 to 9, lowest first. Byte 5 then decides the
    // outcome inside a block: up to 0x7f is in the range, 0x80 and above in the gap.
    for (int j = 2; j < 10; ++j) b[j] = static_cast<std::uint8_t>(r >> (8 * (j - 2)));
    b[2] &= 0x0f;  // within the table's span, so every lookup searches all the way down
    addrs.push_back(IPAddr::From16(b));
  }
  const Context ctx = Context::Background();
  std::size_t i = 0;
  long long before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.LookupAddr(ctx, addrs[i++ & (addrs.size() - 1)]));
  }
  state.counters["allocs_per_lookup"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["ranges"] = static_cast<double>(db.IPv6Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IplocLookupAddrV6);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
