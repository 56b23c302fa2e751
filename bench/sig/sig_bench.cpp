// Cost of the canonical JSON and the signing framing next to the bare Ed25519 check they wrap.
// After the runs, prints how much framing and canonicalisation add to the signature check.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/sig/sig.hpp"

namespace {

using namespace brimoth;

// An "add_node" trust entry of about 1 KB, in the member order and spacing the database
// renders, so the canonicaliser has to reorder and strip white space as it does in a replay.
std::string Entry(std::string_view sig_text) {
  std::string s =
      R"({"v": 1, "ws": "ws_01hzx3k8q9m2n4p6r8t0v2w4y6", "ts": "2024-06-11T09:41:27Z", )";
  s += R"("seq": 4187, "sig": ")";
  s += sig_text;
  s += R"(", "body": {"node": {"id": "n_eh7ddx5bksrgcytl7bkai36se4", "x25519": )";
  s += R"("hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo", "ed25519": )";
  s += R"("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
       R"( "hostname": "build-runner-07.eu-central.internal", )";
  s += R"("machine_hash": "b1946ac92492d2347c6235b4d2611184a5d2b9f2c0e3f7d8e9a0b1c2d3e4f5a6"}, )";
  s += R"("replaces": "n_2f5dqkvmc6x7wq3rj4yb5ntz7a", "default_user": "deploy", )";
  s += R"("key_expires_at": "2024-12-08T09:41:27Z", "labels": {"env": "production", )";
  s += R"("team": "platform", "region": "eu-central-1", "rack": "r12-u07"}, "notes": )";
  s += R"("Replacement runner after disk failure; approved in change CR-20240611-0042 by the )";
  s += R"(on-call engineer. Caf\u00e9 \u2014 \"quoted\" \/ tab\t"}, "kind": "add_node", "prev": )";
  s += R"("mZ3yV8h0bq1K2nXo5T7uW9aC4eG6iJ8kL0mN2pQ4rS6", "signer": {"id": )";
  s += R"("d_a4qj6v2m7xk3p5w9r8t2n6y4za", "type": "device"}})";
  return s;
}

struct Fixture {
  Bytes seed = *enc::DecodeHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes pub = *enc::DecodeHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string pub_text = sig::Encode(pub);
  std::string entry;
  std::string framed;
  Bytes signature;
  std::string sig_text;

  Fixture() {
    // The signature member does not enter the framing, so the entry can carry its own.
    framed = *sig::SigningBytes("trust-entry", Entry(std::string(86, 'A')));
    signature = Sign(framed);
    sig_text = sig::Encode(signature);
    entry = Entry(sig_text);
    if (*sig::SigningBytes("trust-entry", entry) != framed ||
        !sig::Verify("trust-entry", entry, pub_text, sig_text)) {
      std::fprintf(stderr, "bench fixture does not verify\n");
      std::abort();
    }
  }

  Bytes Sign(std::string_view message) const {
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(64);
    std::size_t len = out.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return out;
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_Canonicalize(benchmark::State& state) {
  const std::string& entry = F().entry;
  for (auto _ : state) benchmark::DoNotOptimize(jcs::Canonicalize(entry));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry.size()));
  state.counters["entry_bytes"] = static_cast<double>(entry.size());
}
BENCHMARK(BM_Canonicalize);

void BM_SigningBytes(benchmark::State& state) {
  const std::string& entry = F().entry;
  for (auto _ : state) benchmark::DoNotOptimize(sig::SigningBytes("trust-entry", entry));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry.size()));
}
BENCHMARK(BM_SigningBytes);

// The whole text interface: key and signature decoding, framing, key loading, the check.
void BM_Verify(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sig::Verify("trust-entry", f.entry, f.pub_text, f.sig_text));
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify);

// With a key parsed once, as a chain replay holds its devices' keys.
void BM_VerifyParsedKey(benchmark::State& state) {
  const Fixture& f = F();
  const auto key = *crypto::Ed25519PublicKey::FromRaw(f.pub);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sig::Verify(key, "trust-entry", f.entry, f.sig_text));
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyParsedKey);

// The bare OpenSSL check of the already framed bytes, key loaded once.
void BM_RawOpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.pub.data(), f.pub.size());
  const auto* msg = reinterpret_cast<const unsigned char*>(f.framed.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(), msg, f.framed.size()) == 1;
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(pkey);
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOpenSSL);

// The same, loading the raw key each time as the text interface must.
void BM_RawOpenSSLKeyLoad(benchmark::State& state) {
  const Fixture& f = F();
  const auto* msg = reinterpret_cast<const unsigned char*>(f.framed.data());
  for (auto _ : state) {
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.pub.data(), f.pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(), msg, f.framed.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOpenSSLKeyLoad);

// Keeps the time per iteration of each run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repeated runs when there is one, else the single run.
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_[name]) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto ratio = [&](const char* a, const char* b) {
      auto ia = times_.find(a);
      auto ib = times_.find(b);
      if (ia == times_.end() || ib == times_.end()) return;
      std::printf("%-22s / %-22s = %.3f (%+.1f%%)\n", a, b, ia->second / ib->second,
                  (ia->second / ib->second - 1) * 100);
    };
    ratio("BM_Verify", "BM_RawOpenSSLKeyLoad");
    ratio("BM_Verify", "BM_RawOpenSSL");
    ratio("BM_VerifyParsedKey", "BM_RawOpenSSL");
    // The framing and canonicalisation alone, as a share of the bare check.
    ratio("BM_SigningBytes", "BM_RawOpenSSL");
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The machine may be shared: unless told otherwise, repeat each run and compare medians.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (char* a : args)
    repetitions_given |= std::string_view(a).starts_with("--benchmark_repetitions");
  static char kRepetitions[] = "--benchmark_repetitions=7";
  static char kAggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given) {
    args.push_back(kRepetitions);
    args.push_back(kAggregatesOnly);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
