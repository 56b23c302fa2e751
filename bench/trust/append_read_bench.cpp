// An append and the state reads that follow it, through the real storage layer on PostgreSQL,
// on chains of 100, 20,000 and 40,000 entries whose devices are added and revoked in turn (so a
// chain holds half its length in devices ever added). Each step is one member append, then the
// chain state at the stored head as node authentication reads it (the first read after the
// append), then the same read again. Every chain's first append builds its kept chain and is
// not counted; then the rounds append to each chain in an order that turns every round, so that
// the three meet the machine at the same moments. Printed per chain length: the fastest and the
// median wall time of the append, of the first read, of the two together ("pair") and of the
// second read, each beside its ratio to the chain of 100, and the calling thread's CPU time of
// the pair; then the heap the longest kept chain takes alone and with its snapshot.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL; the
// benchmark creates a database of its own there and drops it at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/db.hpp"
#include "bench/common/floor.hpp"
#include "src/base/task_pool.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/trust/chain_cache.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth {
namespace {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

const Time kStart = FromUnixSeconds(1767261600);
constexpr std::size_t kLengths[] = {100, 20000, 40000};
// Measured rounds; one more append per chain builds its kept chain first.
constexpr std::size_t kRounds = 25;

struct Workspace {
  std::size_t length = 0;
  std::string ws;
  std::vector<std::string> next;  // signed in advance, appended in order
  std::size_t used = 0;
};

// Genesis, then a device added and the one added before it revoked, in turn, up to `n` stored
// entries and `extra` more to append.
std::vector<std::string> AddRevokeChain(const std::string& ws, std::size_t n, std::size_t extra,
                                        std::uint32_t first_key, Time* end) {
  ChainBuilder b(ws, kStart);
  const TestKey root = TestKey::FromNumber(1);
  const auto by_root = AsDevice(root);
  b.Genesis(root, TestKey::FromNumber(2));
  std::uint32_t next = first_key;
  std::string last;
  for (std::size_t i = 0; b.Entries().size() < n + extra; ++i) {
    if (i % 100 == 0) b.Advance(std::chrono::seconds(1));
    if (last.empty()) {
      const TestKey k = TestKey::FromNumber(next++);
      b.AddDevice(by_root, k);
      last = k.DeviceID();
    } else {
      b.RevokeDevice(by_root, last);
      last.clear();
    }
  }
  *end = b.Now();
  return b.Entries();
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Fastest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

struct Times {
  std::vector<double> append, read1, pair, read2, pair_cpu;
};

void BM_AppendThenRead(benchmark::State& state) {
  bench::Database db("brimoth_bench_append_read");
  db.Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_bench', 'b@x', true)");
  std::vector<Workspace> spaces;
  Time now{};
  std::uint32_t keys = 1000;
  for (std::size_t n : kLengths) {
    Workspace w;
    w.length = n;
    w.ws = "w_append_read_" + std::to_string(n);
    Time end;
    auto entries = AddRevokeChain(w.ws, n, kRounds + 1, keys, &end);
    keys += static_cast<std::uint32_t>(n);
    now = std::max(now, end);
    w.next.assign(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
    entries.resize(n);
    db.Sql("INSERT INTO workspaces (id, name) VALUES ('" + w.ws + "', 'bench')");
    db.Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + w.ws +
           "', 'u_bench')");
    bench::StoreChain(*db.store, w.ws, entries);
    spaces.push_back(std::move(w));
  }
  for (const char* table : {"trust_entries", "workspaces", "workspace_members"}) {
    db.Sql(std::string("ANALYZE ") + table);
  }
  const store::Store s = db.store->WithChainCache(
      trust::kDefaultChainCacheBytes, std::make_shared<TaskPool>(TaskPool::CoreCount()));
  store::AuthRepository appender(s);
  store::RelayRepository reader(s);
  const Context bg = Context::Background();
  ManualClock clock(now + std::chrono::minutes(1));

  auto append = [&](Workspace& w) -> Status {
    auto r = appender.AppendTrustEntry(bg, w.ws, "u_bench", w.next[w.used++], false, &clock);
    if (!r) return Fail(r.error());
    if (r->Replay) return Fail(Error::New("append was a replay"));
    return Ok();
  };
  auto read = [&](const Workspace& w) -> Status {
    auto st = reader.ChainState(bg, w.ws, clock.Now());
    if (!st) return Fail(st.error());
    if ((*st)->Seq != static_cast<std::int64_t>(w.length + w.used) - 1) {
      return Fail(Error::New("state not at the stored head"));
    }
    return Ok();
  };

  for (Workspace& w : spaces) {
    if (Status st = append(w); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  std::vector<Times> times(spaces.size());
  for (auto _ : state) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < spaces.size(); ++k) {
        const std::size_t i = (round + k) % spaces.size();
        Workspace& w = spaces[i];
        const double cpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        Status st = append(w);
        const auto t1 = std::chrono::steady_clock::now();
        if (st) st = read(w);
        const auto t2 = std::chrono::steady_clock::now();
        const double cpu1 = ThreadCpuSeconds();
        if (st) st = read(w);
        const auto t3 = std::chrono::steady_clock::now();
        if (!st) {
          state.SkipWithError(st.error().Message().c_str());
          return;
        }
        times[i].append.push_back(Seconds(t1 - t0));
        times[i].read1.push_back(Seconds(t2 - t1));
        times[i].pair.push_back(Seconds(t2 - t0));
        times[i].read2.push_back(Seconds(t3 - t2));
        times[i].pair_cpu.push_back(cpu1 - cpu0);
      }
    }
  }

  auto ms = [](double seconds) { return seconds * 1e3; };
  std::cout << fmt::format("\n{} rounds; wall ms fastest-median (ratio to 100 entries)\n", kRounds);
  std::cout << fmt::format("{:>8} | {:>30} | {:>30} | {:>30} | {:>30} | {:>22}\n", "chain",
                           "append", "first read", "pair", "second read", "pair cpu ms");
  auto cell = [&](const std::vector<double>& v, const std::vector<double>& base) {
    return fmt::format("{:.3f}-{:.3f} ({:.1f}-{:.1f}x)", ms(Fastest(v)), ms(bench::Median(v)),
                       Fastest(v) / Fastest(base), bench::Median(v) / bench::Median(base));
  };
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    const Times& t = times[i];
    const Times& b = times[0];
    std::cout << fmt::format("{:>8} | {:>30} | {:>30} | {:>30} | {:>30} | {:>22}\n",
                             spaces[i].length, cell(t.append, b.append), cell(t.read1, b.read1),
                             cell(t.pair, b.pair), cell(t.read2, b.read2),
                             cell(t.pair_cpu, b.pair_cpu));
    const std::string n = std::to_string(spaces[i].length);
    state.counters["pair_median_ms_" + n] = ms(bench::Median(t.pair));
    state.counters["pair_over_100_" + n] = bench::Median(t.pair) / bench::Median(b.pair);
    state.counters["pair_fastest_over_100_" + n] = Fastest(t.pair) / Fastest(b.pair);
    state.counters["read2_over_100_" + n] = bench::Median(t.read2) / bench::Median(b.read2);
  }

  // The longest chain's heap: kept with its snapshot (the reads above took it), without it,
  // and gone.
  const Workspace& longest = spaces.back();
  const std::size_t with_snapshot = HeapInUse();
  const std::size_t counted = s.Chains().Bytes();
  std::shared_ptr<trust::CachedChain> kept = s.Chains().Take(longest.ws, clock.Now());
  if (!kept || !kept->state) {
    state.SkipWithError("the longest chain is not kept with a snapshot");
    return;
  }
  kept->state.reset();
  const std::size_t alone = HeapInUse();
  kept.reset();
  const std::size_t gone = HeapInUse();
  const double chain = static_cast<double>(alone - std::min(alone, gone));
  const double both = static_cast<double>(with_snapshot - std::min(with_snapshot, gone));
  std::cout << fmt::format(
      "kept chain of {} entries: {:.0f} KiB alone, {:.0f} KiB with its snapshot ({:.2f}x); the "
      "cache counted {:.0f} KiB for all {} chains\n\n",
      longest.length, chain / 1024, both / 1024, both / chain, static_cast<double>(counted) / 1024,
      spaces.size());
  state.counters["snapshot_heap_over_chain"] = both / chain;
}
BENCHMARK(BM_AppendThenRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
