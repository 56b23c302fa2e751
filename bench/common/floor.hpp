// What the benchmarks of chain replays are quoted against: the cost of their signature checks
// alone, with bare OpenSSL calls, on as many threads as the replay may use.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "src/base/bytes.hpp"

namespace brimoth::bench {

struct Spent {
  double wall = 0;  // seconds
  double cpu = 0;   // the process's CPU seconds
};

// The process's CPU seconds so far, every thread's.
double ProcessCpuSeconds();

// The middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> v);

// The floor of a replay of `entries` (trust entry texts): the signature of entry i checked under
// `key_of(i)`, its signer's 32-byte key, on `threads` threads, each a contiguous share. The signed
// bytes are framed before the clock starts. A signature that does not hold ends the process.
Spent VerifyFloor(std::span<const std::string> entries,
                  const std::function<BytesView(std::size_t)>& key_of, std::size_t threads);

// First decisions after a start, each beside the floor measured just before it: reported as the
// medians "floor_ms" and "over_floor" (of the per-decision ratios), with the floor's "threads".
class OverFloor {
 public:
  void Add(double took, double floor) {
    floors_.push_back(floor);
    ratios_.push_back(took / floor);
  }
  void Report(benchmark::State& state, std::size_t threads) const;

 private:
  std::vector<double> floors_;
  std::vector<double> ratios_;
};

}  // namespace brimoth::bench
