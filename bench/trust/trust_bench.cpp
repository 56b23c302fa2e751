// Chain replay against the bare cost of its cryptography. Prints, per chain length, entries per
// second of a first replay (cold signature cache) and of a second one (warm cache), and the peak
// memory a replay adds, next to the size of the entry texts; and the first replay on every core
// the process may use beside its floor, the same signatures verified with bare OpenSSL calls on
// as many threads, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/common/floor.hpp"
#include "src/base/crypto.hpp"
#include "src/base/task_pool.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/testing/builder.hpp"

namespace brimoth::trust {
namespace {

using testing::AsDevice;
using testing::AsNode;
using testing::ChainBuilder;
using testing::TestKey;

constexpr std::string_view kWS = "w_01HZBENCH00000000000000000";

struct BenchChain {
  std::vector<std::string> entries;
  std::vector<std::array<std::uint8_t, 32>> signer_keys;  // for the bare-cost baseline
  std::size_t bytes = 0;
};

// A realistic mix: mostly node and device housekeeping by the root device, some by an approver
// node, with the occasional recovery rotation.
BenchChain Build(std::size_t n) {
  const Time t0 = FromUnixSeconds(1717200000);
  ChainBuilder b(std::string(kWS), t0);
  TestKey root = TestKey::FromNumber(1);
  TestKey recovery = TestKey::FromNumber(2);
  TestKey approver = TestKey::FromNumber(3);
  std::map<std::string, std::array<std::uint8_t, 32>> keys;
  auto raw = [](const TestKey& k) {
    std::array<std::uint8_t, 32> a;
    std::copy(k.PublicRaw().begin(), k.PublicRaw().end(), a.begin());
    return a;
  };
  BenchChain out;
  auto note = [&](const TestKey& signer) { out.signer_keys.push_back(raw(signer)); };
  const auto by_root = AsDevice(root);
  b.Genesis(root, recovery);
  note(root);
  b.AddNode(by_root, approver);
  note(root);
  b.SetApprover(by_root, approver.NodeID(), true);
  note(root);
  std::vector<std::string> nodes, devices;
  std::uint32_t next = 100;
  std::int64_t ts_step = 0;
  while (b.Entries().size() < n) {
    ++ts_step;
    if (ts_step % 50 == 0) b.Advance(std::chrono::seconds(1));
    switch (ts_step % 20) {
      case 0:
      case 1:
      case 2:
      case 3: {
        TestKey k = TestKey::FromNumber(next++);
        b.AddNode(by_root, k, std::nullopt, "admin");
        nodes.push_back(k.NodeID());
        note(root);
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
        if (nodes.empty()) continue;
        b.SetNode(by_root, nodes[ts_step % nodes.size()], "user" + std::to_string(ts_step),
                  std::nullopt);
        note(root);
        break;
      case 10:
      case 11: {
        TestKey k = TestKey::FromNumber(next++);
        b.AddDevice(by_root, k);
        devices.push_back(k.DeviceID());
        note(root);
        break;
      }
      case 12:
      case 13: {
        TestKey k = TestKey::FromNumber(next++);
        b.AddDevice(AsNode(approver), k);
        devices.push_back(k.DeviceID());
        note(approver);
        break;
      }
      case 14:
      case 15:
        if (devices.empty()) continue;
        b.RevokeDevice(by_root, devices.back());
        devices.pop_back();
        note(root);
        break;
      case 16:
      case 17:
        if (nodes.size() < 2) continue;
        b.RemoveNode(by_root, nodes.back());
        nodes.pop_back();
        note(root);
        break;
      case 18:
        if (nodes.empty()) continue;
        b.SetNode(by_root, nodes.front(), std::nullopt,
                  NodeKeyExpiry(b.Now()) + std::chrono::hours(24));
        note(root);
        break;
      default:
        b.RotateRecovery(by_root, TestKey::FromNumber(next++));
        note(root);
        break;
    }
  }
  out.entries = b.Entries();
  for (const auto& e : out.entries) out.bytes += e.size();
  return out;
}

const BenchChain& ChainOf(std::size_t n) {
  static std::map<std::size_t, BenchChain> chains;
  auto it = chains.find(n);
  if (it == chains.end()) it = chains.emplace(n, Build(n)).first;
  return it->second;
}

std::int64_t ProcKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the peak resident size, so that the next reading covers only what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

ManualClock& BenchClock() {
  static ManualClock clock(FromUnixSeconds(1717200000 + 86400));
  return clock;
}

void Replay(const BenchChain& c, SignatureCache* cache) {
  auto chain = New(kWS, &BenchClock(), cache);
  for (const std::string& e : c.entries) {
    auto st = chain->Apply(e);
    if (!st) {
      fprintf(stderr, "replay refused: %s\n", st.error().Message().c_str());
      std::abort();
    }
  }
  benchmark::DoNotOptimize(chain->Snapshot().Seq);
}

using bench::ProcessCpuSeconds;

// Wall seconds of the all-core floor by chain length, for the replays measured after it.
std::map<std::size_t, double>& Floors() {
  static std::map<std::size_t, double> floors;
  return floors;
}

// The floor of a replay on every core: the chain's signatures verified with bare OpenSSL calls
// on one thread per core the process may use, each thread a contiguous share, the signed bytes
// framed in advance.
void BM_VerifyFloorAllCores(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const BenchChain& c = ChainOf(n);
  const std::size_t threads = TaskPool::CoreCount();
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const bench::Spent floor = bench::VerifyFloor(
        c.entries, [&](std::size_t i) { return BytesView(c.signer_keys[i]); }, threads);
    wall = floor.wall;
    cpu = floor.cpu;
    state.SetIterationTime(wall);
  }
  Floors()[n] = wall;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["per_cpu_s"] = static_cast<double>(n) / cpu;
}

// The first replay after a start (cold signature cache) on a pool of one thread per core, with
// its wall time over the floor above ("over_floor") and entries per CPU-second.
void BM_ReplayFirstAllCores(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const BenchChain& c = ChainOf(n);
  TaskPool pool(TaskPool::CoreCount());
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    SignatureCache cache;
    auto chain = New(kWS, &BenchClock(), &cache);
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (Status st = chain->Replay(c.entries, &pool, true); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(wall);
    benchmark::DoNotOptimize(chain->Snapshot().Seq);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["threads"] = static_cast<double>(pool.Threads());
  state.counters["per_cpu_s"] = static_cast<double>(n) / cpu;
  if (auto it = Floors().find(n); it != Floors().end()) {
    state.counters["over_floor"] = wall / it->second;
  }
}

// The bare cost per entry: one canonicalisation (in the signing framing), one Ed25519
// verification and one SHA-256, nothing else.
void BM_BareVerifyHashCanonicalise(benchmark::State& state) {
  const BenchChain& c = ChainOf(static_cast<std::size_t>(state.range(0)));
  // Signatures decoded up front: the baseline is verify + hash + canonicalise only.
  std::vector<Bytes> sigs;
  for (const auto& e : c.entries) {
    sigs.push_back(sig::Decode(boost::json::parse(e).at("sig").as_string()).value());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const std::string& e = c.entries[i];
      auto framed = sig::SigningBytes("trust-entry", e);
      bool ok = crypto::Ed25519Verify(c.signer_keys[i], AsBytes(*framed), sigs[i]);
      if (!ok) std::abort();
      benchmark::DoNotOptimize(crypto::Sha256(e));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.entries.size()));
}

void BM_ReplayFirst(benchmark::State& state) {
  const BenchChain& c = ChainOf(static_cast<std::size_t>(state.range(0)));
  double peak_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SignatureCache cache;
    ResetPeak();
    std::int64_t base = ProcKB("VmRSS:");
    state.ResumeTiming();
    Replay(c, &cache);
    state.PauseTiming();
    std::int64_t peak = ProcKB("VmHWM:");
    peak_ratio = static_cast<double>(peak - base) * 1024.0 / static_cast<double>(c.bytes);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.entries.size()));
  state.counters["text_MiB"] = static_cast<double>(c.bytes) / (1 << 20);
  state.counters["peak_over_text"] = peak_ratio;
}

void BM_ReplaySecond(benchmark::State& state) {
  const BenchChain& c = ChainOf(static_cast<std::size_t>(state.range(0)));
  SignatureCache cache;
  Replay(c, &cache);  // the first replay fills the cache
  for (auto _ : state) Replay(c, &cache);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.entries.size()));
}

void BM_ReplayNoCache(benchmark::State& state) {
  const BenchChain& c = ChainOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) Replay(c, nullptr);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.entries.size()));
}

BENCHMARK(BM_VerifyFloorAllCores)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayFirstAllCores)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareVerifyHashCanonicalise)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayNoCache)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayFirst)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ReplaySecond)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimoth::trust

BENCHMARK_MAIN();
