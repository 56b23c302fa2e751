// The start and stop of a benchmark server process: the stop signals are blocked before any
// thread starts (so sigwait alone receives them), the server listens on loopback, and a stop
// signal shuts it down within five seconds.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>

#include "src/base/context.hpp"
#include "src/net/server.hpp"

namespace brimoth::bench {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later; call it
// before anything starts a thread. Returns the set AwaitStopThenShutdown waits on.
sigset_t BlockStopSignals();

// A server with `options` started on 127.0.0.1:port (0: a free port, written to *bound_port if
// given), or null once the failure is written to stderr as "listen: ..." or "start: ...".
std::unique_ptr<net::Server> StartOnLoopback(net::ServerOptions options, std::uint16_t port,
                                             std::uint16_t* bound_port = nullptr);

// Waits for SIGINT or SIGTERM, then gives `before_shutdown` (if any) and the server's shutdown
// five seconds together; the process ends next either way, so their results are not looked at.
void AwaitStopThenShutdown(const sigset_t& signals, net::Server& server,
                           const std::function<void(const Context&)>& before_shutdown = {});

}  // namespace brimoth::bench
