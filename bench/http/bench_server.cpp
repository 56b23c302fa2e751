// Serves the JSON 404 of the route table on 127.0.0.1:<port> until SIGINT or SIGTERM.
// Usage: brimoth_http_bench_server <port> [io_threads] [worker_threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/net/router.hpp"
#include "src/net/server.hpp"

int main(int argc, char** argv) {
  using namespace brimoth;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port [io_threads] [worker_threads]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  net::Router router;
  router.NotFound([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(404);
    w.Write(R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})");
  });
  net::ServerOptions opts;
  opts.handler = router;
  // The answer is fixed: it never blocks, so it is served on the I/O threads, as the server's
  // own fallback answers are.
  opts.never_blocks = [](const net::Request&) { return true; };
  // 0 or absent: the server's default.
  if (argc > 2 && std::strtoul(argv[2], nullptr, 10) > 0) {
    opts.io_threads = std::strtoul(argv[2], nullptr, 10);
  }
  if (argc > 3 && std::strtoul(argv[3], nullptr, 10) > 0) {
    opts.worker_threads = std::strtoul(argv[3], nullptr, 10);
  }
  auto listener = net::Listener::Listen("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  net::Server server(std::move(opts));
  if (auto st = server.Start(std::move(*listener)); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", server.LocalAddress().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);  // the process ends next either way
  cancel();
  return 0;
}
