// GET /me's own cost: cookie parsing, the HMAC check, the cross-site middleware and router, and
// the JSON answer, over an in-memory repository. The baseline answers the same body from a
// plain router without any of it, in the same run; quote GetMe as a ratio against it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/auth/memory_repository.hpp"
#include "src/base/crypto.hpp"
#include "src/central/auth/auth.hpp"
#include "src/net/router.hpp"
#include "src/sig/sig.hpp"

namespace brimoth {
namespace {

const Time kNow = FromUnixSeconds(1780000000);
const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Fixture {
  std::shared_ptr<bench::MemoryRepository> repo = std::make_shared<bench::MemoryRepository>();
  std::unique_ptr<ManualClock> clock = std::make_unique<ManualClock>(kNow);
  net::Handler handler;
  std::string cookie;

  Fixture() {
    repo->user = {"u_01JBENCH0000000000000000000", "mina@example.com", "Mina", "ko"};
    repo->identities = {
        {"idn_01JBENCH0000000000000000000", repo->user.ID, "github", "12345", "mina@example.com"}};
    repo->workspaces = {{"w_01JBENCH0000000000000000000", "Personal", "free", 2, 5, 2, 5}};
    auth::Config cfg;
    cfg.Repository = repo;
    cfg.Clock = clock.get();
    cfg.PublicConsole = "https://console.example.com";
    cfg.SessionKey = secret::Secret(kKey);
    auto a = auth::New(std::move(cfg));
    if (!a) std::abort();
    handler = (*a)->Handler();
    Bytes id = crypto::RandomBytes(32);
    auto hash = crypto::Sha256(id);
    (void)repo->CreateSession(
        Context::Background(),
        auth::Session{Bytes(hash.begin(), hash.end()), repo->user.ID, kNow - std::chrono::hours(1),
                      kNow + std::chrono::hours(24)});
    auto mac = crypto::HmacSha256(AsBytes(kKey), id);
    cookie = sig::Encode(id) + "." + sig::Encode(BytesView(mac.data(), mac.size()));
  }
};

net::Request MeRequest(const std::string& cookie) {
  net::Request r;
  r.method = "GET";
  r.target = r.path = r.raw_path = "/api/v1/me";
  r.headers.Add("Host", "central.example.com");
  r.headers.Add("Accept", "application/json");
  r.headers.Add("Cookie", "theme=dark; __Host-brimoth_sess=" + cookie);
  return r;
}

void BM_GetMe(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) {
    net::Request r = MeRequest(f.cookie);
    net::RecordingWriter w;
    f.handler(w, r);
    if (w.StatusCode() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_GetMe);

// The same request answered by a bare router with the same body already rendered.
void BM_Baseline_StaticBody(benchmark::State& state) {
  static Fixture f;
  static const std::string body = [] {
    net::Request r = MeRequest(f.cookie);
    net::RecordingWriter w;
    f.handler(w, r);
    return w.body();
  }();
  net::Router router;
  router.Get("/api/v1/me", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.Write(body);
  });
  net::Handler h = router;
  for (auto _ : state) {
    net::Request r = MeRequest(f.cookie);
    net::RecordingWriter w;
    h(w, r);
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_Baseline_StaticBody);

}  // namespace
}  // namespace brimoth

BENCHMARK_MAIN();
