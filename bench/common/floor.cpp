/*
 * Measures the bare cost of checking a chain's signatures, and reports replay times against it.
 * `VerifyFloor` first parses each entry and prepares its signature and signed bytes, then times
 * only the Ed25519 checks, in wall and CPU seconds. The `OverFloor` samples are reduced to medians
 * at report time.
 */
#include "bench/common/floor.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"

namespace brimoth::bench {

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Spent VerifyFloor(std::span<const std::string> entries,
                  const std::function<BytesView(std::size_t)>& key_of, std::size_t threads) {
  std::vector<Bytes> sigs;
  std::vector<std::string> framed;
  sigs.reserve(entries.size());
  framed.reserve(entries.size());
  for (const auto& e : entries) {
    auto parsed = trust::Parse(e);
    auto signing = sig::SigningBytes("trust-entry", e);
    if (!parsed || !signing) std::abort();
    sigs.push_back(*sig::Decode(parsed->Sig));
    framed.push_back(std::move(*signing));
  }
  const std::size_t n = entries.size();
  // Raised to at least one because the share bounds below divide by it.
  threads = std::max<std::size_t>(1, threads);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // The shares meet without gap or overlap: 10 entries on 4 threads split into 0-1, 2-4, 5-6
      // and 7-9.
      for (std::size_t i = t * n / threads; i < (t + 1) * n / threads; ++i) {
        if (!crypto::Ed25519Verify(key_of(i), AsBytes(framed[i]), sigs[i])) std::abort();
      }
    });
  }
  // Both clocks are read after the join, so they cover the slowest thread.
  for (auto& w : workers) w.join();
  Spent out;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = ProcessCpuSeconds() - cpu0;
  return out;
}

void OverFloor::Report(benchmark::State& state, std::size_t threads) const {
  state.counters["floor_ms"] = Median(floors_) * 1e3;
  state.counters["over_floor"] = Median(ratios_);
  state.counters["threads"] = static_cast<double>(threads);
}

}  // namespace brimoth::bench
