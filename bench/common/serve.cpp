/*
 * Runs a benchmark server on the loopback address until a stop signal. `BlockStopSignals` must
 * come before any thread starts: new threads inherit the mask, and the signal then stays pending
 * for `sigwait` instead of killing the process.
 */
#include "bench/common/serve.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

namespace brimoth::bench {

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::unique_ptr<net::Server> StartOnLoopback(net::ServerOptions options, std::uint16_t port,
                                             std::uint16_t* bound_port) {
  auto listener = net::Listener::Listen("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return nullptr;
  }
  // Read before the listener is moved into the server.
  if (bound_port != nullptr) *bound_port = listener->Port();
  auto server = std::make_unique<net::Server>(std::move(options));
  if (auto st = server->Start(std::move(*listener)); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    return nullptr;
  }
  return server;
}

void AwaitStopThenShutdown(const sigset_t& signals, net::Server& server,
                           const std::function<void(const Context&)>& before_shutdown) {
  int sig = 0;
  sigwait(&signals, &sig);
  // The five seconds are shared: time spent in `before_shutdown` is taken from what the server has
  // left.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (before_shutdown) before_shutdown(ctx);
  (void)server.Shutdown(ctx);
  cancel();
}

}  // namespace brimoth::bench
