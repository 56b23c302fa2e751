// The executable's entry and the server's life: command dispatch, the version line, start-up in
// a fixed order from the configuration, serving, and the ordered shutdown on SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/central/config/config.hpp"
#include "src/central/iploc/iploc.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/store/store.hpp"
#include "src/net/http.hpp"
#include "src/net/server.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::central {

// The version text fixed when the executable was built.
std::string_view BuildVersion();

// Where the JSON log lines go (each line ends in "\n"); must be safe to call from any thread.
using LogWriter = std::function<void(std::string_view line)>;

class Server;

// Optional start-up settings; each one left unset means the ordinary behaviour. The executable
// passes none; tests use them to serve on a port of their choosing against a test database.
struct startOptions {
  // Served on instead of opening the configured listen address.
  std::optional<net::Listener> listener;
  // Used instead of Store::Open.
  std::function<Result<store::Store>(const Context& ctx, const secret::Secret& url)> openStore;
  // Used instead of the IP location database.
  std::shared_ptr<const iploc::Locator> locator;
  // Receives the built server just before it runs.
  std::function<void(Server&)> onServer;
};

// The running server. It owns the store: Run closes its pool on the way out.
class Server {
 public:
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept = default;
  ~Server();

  // Listens (unless a listener was given), serves, and waits for the end of `ctx` or of the
  // serve loop. After `ctx` ends, plain HTTP requests get 5 s to finish; a drain that does not
  // finish in time is reported as "server: shutdown: ..." once the rest of the shutdown is done.
  Status Run(const Context& ctx);

  void SetLocator(std::shared_ptr<const iploc::Locator> locator);
  // The relay, owned: Run closes it at shutdown, before the pool.
  void SetRelay(std::shared_ptr<relay::Relay> relay);
  const std::shared_ptr<relay::Relay>& relay() const { return relay_; }
  const std::shared_ptr<const iploc::Locator>& locator() const { return locator_; }

  // A job given the context and the time of its run; its failure is logged and it runs again at
  // the next tick.
  using Job = std::function<Status(const Context& ctx, Time now)>;
  // The authentication clean-up job: Run runs it once at start and every 10 minutes on a task
  // of its own, which it stops and waits for before the pool is closed.
  void SetAuthCleanup(Job job);

 private:
  friend Server NewServer(config::Config cfg, std::shared_ptr<store::Store> store,
                          net::Handler console, Logger logger,
                          std::optional<net::Listener> listener,
                          std::vector<net::Handler> services);
  Server() = default;

  config::Config cfg_;
  std::unique_ptr<net::Server> httpServer_;
  std::optional<net::Listener> listener_;
  std::shared_ptr<store::Store> store_;  // may be null
  std::shared_ptr<const iploc::Locator> locator_;
  Logger logger_;
  Job authJob_;  // empty without the identity service
  // After the HTTP server, so it goes first: a relay never closed (the serve-failure path)
  // aborts its sockets while the server's I/O threads still run.
  std::shared_ptr<relay::Relay> relay_;
};

// Builds the server: the route table over `store` (as the health check's Pinger), `console`
// and the service handlers in NewRouter's order (identity, CLI sign-in, enrollment, relay
// routes, pairing; each may be empty), behind an HTTP server with a 5 s read-header limit.
// `store`, `console` and `listener` may be absent. It cannot fail.
Server NewServer(config::Config cfg, std::shared_ptr<store::Store> store, net::Handler console,
                 Logger logger, std::optional<net::Listener> listener,
                 std::vector<net::Handler> services);

// Builds every component from the configuration read through `lookup` and runs the server
// until `ctx` ends. No error after an orderly shutdown.
Status start(const Context& ctx, LogWriter logWriter, const config::Lookup& lookup,
             startOptions options = {});

// Prints the version line ("brimoth-central <version>") in `language` ("ko" or "en").
Status run(std::FILE* out, std::string_view version, std::string_view language);

// The command line: `args` are the arguments after the program name. "version", "--version"
// or "-v" print the version line on `out`; "admin" runs an operator command; anything else
// runs the server under the context that `serverContext` gives (ended by the stop signals).
// Failures are printed once on `err`. Gives the exit status.
int dispatch(std::span<const std::string> args, const config::Lookup& lookup, std::FILE* out,
             std::FILE* err, const std::function<Context()>& serverContext);

}  // namespace brimoth::central
