// The status poll of a pairing request against a real PostgreSQL, next to a warm replay of the
// same chain in memory (the baseline measured in the same run): a user with one workspace of
// 10,000 entries, and a user with three such workspaces whose device sits in the last. A poll
// reads each chain's last entry and reuses the replay that ended on it; a poll that finds a
// chain moved (a fresh service here) reads all its pages and replays it. Either way it answers
// "approved" with two writes. The first poll of a fresh process (cold signature cache) is
// printed before the table.
// The server comes from BRIMOTH_BENCH_DATABASE_URL, else BRIMOTH_TEST_DATABASE_URL; the
// benchmark creates a database of its own there and drops it at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/chain.hpp"
#include "bench/common/db.hpp"
#include "src/central/devices/devices.hpp"
#include "src/central/store/device_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth {
namespace {

using bench::Must;
using trust::testing::TestKey;

const Time kStart = FromUnixSeconds(1767261600);
constexpr std::size_t kEntries = 10000;

// Node and device housekeeping by the root device; `paired`, when given, joins last.
std::vector<std::string> Chain(const std::string& ws, const TestKey* paired, Time* end) {
  trust::testing::ChainBuilder b(ws, kStart);
  const TestKey root = TestKey::FromNumber(1);
  const auto by_root = trust::testing::AsDevice(root);
  b.Genesis(root, TestKey::FromNumber(2));
  const std::uint32_t first_key =
      1000 + static_cast<std::uint32_t>(std::hash<std::string>{}(ws) % 100000) * 100;
  bench::AddHousekeeping(b, by_root, first_key, kEntries - (paired ? 1 : 0));
  if (paired) b.AddDevice(by_root, *paired);
  *end = b.Now();
  return b.Entries();
}

class FixedAuth final : public devices::Authenticator {
 public:
  explicit FixedAuth(std::string user) : user_(std::move(user)) {}
  Result<auth::User> Authenticate(const net::Request&, net::ResponseWriter&) override {
    return auth::User{user_, "", "", ""};
  }
  std::string Origin() const override { return "https://console.example"; }

 private:
  std::string user_;
};

// Users u_one (one workspace) and u_three (three, the device in the newest), each with an
// approved pairing request.
struct Fixture : bench::Database {
  std::vector<std::string> one_chain;  // the baseline's entries, as stored
  Time now{};
  const TestKey paired_one = TestKey::FromNumber(7), paired_three = TestKey::FromNumber(8);

  Fixture() : Database("brimoth_bench_devices") {
    Exec(
        "INSERT INTO users (id, email, email_verified) VALUES ('u_one', 'a@x', true), "
        "('u_three', 'b@x', true)");
    one_chain = Workspace("w_one", "u_one", &paired_one, 3);
    for (int i = 0; i < 3; ++i) {
      Workspace("w_three" + std::to_string(i), "u_three", i == 2 ? &paired_three : nullptr, 2 - i);
    }
    Request("pdv_one", "u_one", paired_one);
    Request("pdv_three", "u_three", paired_three);
    // The baseline replays the chain as storage gives it back, as the poll does.
    auto repo = store::NewDeviceRepository(*store);
    one_chain.clear();
    for (std::int64_t from = 0;;) {
      auto page = repo.GetTrustEntries(Context::Background(), "w_one", "u_one", from, 1000);
      Must(page ? Ok() : Fail(page.error()), "read chain");
      for (auto& e : page->Entries) one_chain.push_back(std::move(e));
      if (!page->NextSeq) break;
      from = *page->NextSeq;
    }
  }

  void Exec(const std::string& sql, std::vector<db::Param> args = {}) {
    Must(store->Normal(Context::Background(),
                       [&](db::Tx& tx) -> Status {
                         BRIMOTH_RETURN_IF_ERROR(tx.Exec(Context::Background(), sql, args));
                         return Ok();
                       }),
         sql);
  }

  // A workspace `age_days` old with its member and a stored chain, row by row.
  std::vector<std::string> Workspace(const std::string& ws, const std::string& user,
                                     const TestKey* paired, int age_days) {
    Exec(
        "INSERT INTO workspaces (id, name, created_at) VALUES ($1, 'bench', now() - $2 * "
        "interval '1 day')",
        {ws, std::int64_t{age_days}});
    Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ($1, $2)", {ws, user});
    Time end;
    auto entries = Chain(ws, paired, &end);
    if (end > now) now = end;
    bench::StoreChain(*store, ws, entries);
    return entries;
  }

  void Request(const std::string& id, const std::string& user, const TestKey& key) {
    const std::string rec = "{\"id\":\"" + key.DeviceID() + "\",\"ed25519\":\"" + key.Public() +
                            "\",\"name\":\"phone\",\"platform\":\"ios\"}";
    Exec(
        "INSERT INTO pending_devices (id, user_id, pair_code, device_rec, expires_at, "
        "created_at) VALUES ($1, $2, $1, $3::jsonb, now() + interval '1 hour', now())",
        {id, user, rec});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

std::shared_ptr<devices::Service> Service(const std::string& user, Clock& clock) {
  devices::Config cfg;
  cfg.Repository = devices::NewStoreRepository(store::NewDeviceRepository(*Shared().store));
  cfg.Auth = std::make_shared<FixedAuth>(user);
  cfg.Clock = &clock;
  return *devices::New(std::move(cfg));
}

bool Poll(devices::Service& svc, const std::string& id) {
  net::Request r;
  r.method = "GET";
  r.params = {{"pending_id", id}};
  net::RecordingWriter w;
  svc.Status(w, r);
  return w.StatusCode() == 200 && w.body().find("\"approved\"") != std::string::npos;
}

// The baseline: a warm replay of the 10,000 entries in memory.
void BM_WarmReplay(benchmark::State& state) {
  Fixture& f = Shared();
  ManualClock clock(f.now);
  for (auto _ : state) {
    auto chain = trust::New("w_one", &clock);
    for (const auto& e : f.one_chain) {
      if (auto st = chain->Apply(e); !st) state.SkipWithError(st.error().Message().c_str());
    }
    benchmark::DoNotOptimize(chain->Snapshot());
  }
}
BENCHMARK(BM_WarmReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the storage part costs alone: the 10,000 entries read in pages of 1000.
void BM_ReadChain(benchmark::State& state) {
  auto repo = store::NewDeviceRepository(*Shared().store);
  for (auto _ : state) {
    std::size_t n = 0;
    std::int64_t from = 0;
    while (true) {
      auto page = repo.GetTrustEntries(Context::Background(), "w_one", "u_one", from, 1000);
      if (!page) {
        state.SkipWithError(page.error().Message().c_str());
        break;
      }
      n += page->Entries.size();
      if (!page->NextSeq) break;
      from = *page->NextSeq;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: the number of the user's workspaces (1 or 3); 1 when every poll meets moved chains.
void BM_StatusPoll(benchmark::State& state) {
  Fixture& f = Shared();
  ManualClock clock(f.now);
  const bool three = state.range(0) == 3;
  const bool moved = state.range(1) == 1;
  const std::string user = three ? "u_three" : "u_one";
  auto svc = Service(user, clock);
  const std::string id = three ? "pdv_three" : "pdv_one";
  // Every chain replayed once before: the signature checks are remembered, as on a server that
  // has seen these chains.
  if (!Poll(*svc, id)) state.SkipWithError("the poll did not answer approved");
  for (auto _ : state) {
    if (moved) {
      state.PauseTiming();
      svc = Service(user, clock);
      state.ResumeTiming();
    }
    if (!Poll(*svc, id)) {
      state.SkipWithError("the poll did not answer approved");
      break;
    }
  }
}
BENCHMARK(BM_StatusPoll)
    ->ArgNames({"workspaces", "moved"})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace brimoth

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The first poll, with nothing remembered of any signature.
  brimoth::Fixture& f = brimoth::Shared();
  brimoth::trust::DefaultSignatureCache().Clear();
  brimoth::ManualClock clock(f.now);
  auto svc = brimoth::Service("u_one", clock);
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = brimoth::Poll(*svc, "pdv_one");
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
  std::cout << "first poll (cold signature cache), one workspace of 10000 entries: " << ms.count()
            << " ms" << (ok ? "" : " (not approved!)") << "\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
