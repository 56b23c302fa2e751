// Serves the identity service on 127.0.0.1:<port> over a real PostgreSQL until SIGINT or SIGTERM,
// for run.sh to drive GET /me under wrk. It makes a database of its own on the server named by
// BRIMOTH_BENCH_DATABASE_URL (else BRIMOTH_TEST_DATABASE_URL), with one account whose workspace
// chain holds <entries> trust entries, prints that account's session cookie value as its first
// line on standard output, and drops the database when it stops.
// Usage: brimoth_auth_bench_server <port> <entries>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/common/chain.hpp"
#include "bench/common/db.hpp"
#include "bench/common/serve.hpp"
#include "src/base/crypto.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/net/server.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth {
namespace {

using bench::Must;
using trust::testing::TestKey;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A valid chain of `n` entries: genesis, then node and device housekeeping by the root device.
std::vector<std::string> Chain(const std::string& ws, std::size_t n) {
  std::vector<std::string> none;
  if (n == 0) return none;
  trust::testing::ChainBuilder b(ws, FromUnixSeconds(1767261600));
  const TestKey root = TestKey::FromNumber(1);
  b.Genesis(root, TestKey::FromNumber(2));
  bench::AddHousekeeping(b, trust::testing::AsDevice(root), 100, n);
  return b.Entries();
}

int Main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s port entries\n", argv[0]);
    return 2;
  }
  const sigset_t set = bench::BlockStopSignals();

  const std::size_t entries = std::strtoul(argv[2], nullptr, 10);
  const bench::Database db("brimoth_bench_auth_" + std::to_string(entries));
  const Context bg = Context::Background();
  auto repo = std::make_shared<store::AuthRepository>(*db.store);
  auth::User user{"u_01JBENCH0000000000000000000", "mina@example.com", "", ""};
  auth::Identity identity{"idn_01JBENCH0000000000000000000", user.ID, "github", "12345",
                          user.Email};
  if (auto created = repo->CreateAccount(bg, user, identity); !created) {
    Must(Fail(created.error()), "create account");
  }
  auto ws = repo->EnsureWorkspace(bg, user.ID);
  if (!ws) Must(Fail(ws.error()), "workspace");
  bench::StoreChain(*db.store, ws->ID, Chain(ws->ID, entries));

  Bytes id = crypto::RandomBytes(32);
  auto hash = crypto::Sha256(id);
  Time now = SystemClock().Now();
  Must(repo->CreateSession(bg, auth::Session{Bytes(hash.begin(), hash.end()), user.ID, now,
                                             now + std::chrono::hours(24 * 30)}),
       "session");
  auto mac = crypto::HmacSha256(AsBytes(kKey), id);

  auth::Config cfg;
  cfg.Repository = repo;
  cfg.Clock = &SystemClock();
  cfg.PublicConsole = "https://console.example.com";
  cfg.SessionKey = secret::Secret(kKey);
  auto a = auth::New(std::move(cfg));
  if (!a) Must(Fail(a.error()), "auth");

  net::ServerOptions opts;
  opts.handler = (*a)->Handler();
  auto server =
      bench::StartOnLoopback(std::move(opts), static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!server) return 1;
  std::cout << sig::Encode(id) << "." << sig::Encode(BytesView(mac.data(), mac.size()))
            << std::endl;

  bench::AwaitStopThenShutdown(set, *server);
  return 0;
}

}  // namespace
}  // namespace brimoth

int main(int argc, char** argv) { return brimoth::Main(argc, argv); }
