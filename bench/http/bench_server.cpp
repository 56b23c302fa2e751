// Serves the executable's route table, with the executable's server options, on
// 127.0.0.1:<port> until SIGINT or SIGTERM; run.sh loads its JSON 404 under "/api/". No service
// is wired in (none is reached on that path) and there is no database: what is measured is the
// request path of a route that needs no storage, exactly as production takes it.
// Usage: brimoth_http_bench_server <port> [io_threads] [worker_threads]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/serve.hpp"
#include "cmd/brimoth-central/routes.hpp"
#include "src/central/console/console.hpp"
#include "src/net/server.hpp"

int main(int argc, char** argv) {
  using namespace brimoth;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port [io_threads] [worker_threads]\n", argv[0]);
    return 2;
  }
  const sigset_t set = bench::BlockStopSignals();

  auto console = console::Handler();
  if (!console) {
    std::fprintf(stderr, "console: %s\n", console.error().Message().c_str());
    return 1;
  }
  net::ServerOptions opts =
      central::ServerOptionsFor(central::NewRouter(nullptr, std::move(*console), {}, {}), {}, {});
  // 0 or absent: the server's default.
  if (argc > 2 && std::strtoul(argv[2], nullptr, 10) > 0) {
    opts.io_threads = std::strtoul(argv[2], nullptr, 10);
  }
  if (argc > 3 && std::strtoul(argv[3], nullptr, 10) > 0) {
    opts.worker_threads = std::strtoul(argv[3], nullptr, 10);
  }
  auto server =
      bench::StartOnLoopback(std::move(opts), static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!server) return 1;
  std::fprintf(stderr, "listening on %s\n", server->LocalAddress().c_str());
  bench::AwaitStopThenShutdown(set, *server);
  return 0;
}
