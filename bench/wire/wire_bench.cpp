// Encode and decode of the control messages the relay handles most, and node frame decoding on
// a large DATA frame, the relay's hot path.
#include <benchmark/benchmark.h>

#include <string>

#include "src/wire/frame.hpp"

namespace {

using namespace brimoth;
using namespace brimoth::wire;

// A push batch as the relay sends it: stored entries of a few hundred bytes of JSON each.
TrustAppendMessage TypicalTrustAppend() {
  // The batch holds 20 entries that differ only in seq, 0 to 19. The runs of repeated letters are
  // filler of fixed length, so an entry's size depends on the digits of i alone: entries 10 to 19
  // are one byte longer than entries 0 to 9.
  TrustAppendMessage m;
  for (int i = 0; i < 20; ++i) {
    std::string e = R"({"seq":)" + std::to_string(i) +
                    R"(,"ts":"2024-05-01T12:00:00Z","type":"add_device","payload":{"device_id":)"
                    R"("d_abcdefghijklmnopqrstuvwxyz","public_key":")" +
                    std::string(43, 'k') + R"("},"prev":")" + std::string(43, 'p') +
                    R"(","signer":"d_abcdefghijklmnopqrstuvwxyz","sig":")" + std::string(86, 's') +
                    R"("})";
    m.Entries.push_back(std::move(e));
  }
  return m;
}

StatusMessage TypicalStatus() { return StatusMessage{"1.4.2", -250, false, false}; }

// Each iteration encodes the same message, so the size kept from the last one holds for all of
// them and gives the byte rate once multiplied by the iterations. One item is one whole message,
// not one entry of a batch.
template <class M>
void EncodeMessage(benchmark::State& state, const M& msg) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeControlMessage(msg);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class M>
void DecodeMessage(benchmark::State& state, const M& msg) {
  // Encoded once, ahead of the loop, so that only decoding is timed. The byte rate counts this
  // encoded form.
  const Bytes in = *EncodeControlMessage(msg);
  for (auto _ : state) {
    auto out = DecodeControlMessage(in);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The message is a temporary that lives until the helper returns, so building it stays outside the
// timed loop.
void BM_EncodeTrustAppend(benchmark::State& s) { EncodeMessage(s, TypicalTrustAppend()); }
void BM_DecodeTrustAppend(benchmark::State& s) { DecodeMessage(s, TypicalTrustAppend()); }
void BM_EncodeStatus(benchmark::State& s) { EncodeMessage(s, TypicalStatus()); }
void BM_DecodeStatus(benchmark::State& s) { DecodeMessage(s, TypicalStatus()); }

Bytes DataFrame() {
  // 17 + 65,536 = 65,553 bytes, all filler until the first is overwritten with the frame type.
  Bytes f(17 + 64 * 1024, 0xA5);
  f[0] = static_cast<std::uint8_t>(FrameType::DATA);
  return f;
}

void BM_DecodeNodeFrame64KiB(benchmark::State& state) {
  const Bytes in = DataFrame();
  for (auto _ : state) {
    auto out = DecodeNodeFrame(in);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Takes the same input as the benchmark above, so a difference between the two results comes from
// the decoder called.
void BM_DecodeNodeFrameView64KiB(benchmark::State& state) {
  const Bytes in = DataFrame();
  for (auto _ : state) {
    auto out = DecodeNodeFrameView(in);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_EncodeTrustAppend);
BENCHMARK(BM_DecodeTrustAppend);
BENCHMARK(BM_EncodeStatus);
BENCHMARK(BM_DecodeStatus);
BENCHMARK(BM_DecodeNodeFrame64KiB);
BENCHMARK(BM_DecodeNodeFrameView64KiB);

}  // namespace

BENCHMARK_MAIN();
