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
#include <utility>

#include "cmd/brimoth-central/jobs.hpp"
#include "cmd/brimoth-central/routes.hpp"
#include "cmd/brimoth-central/update.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/cleanup/cleanup.hpp"
#include "src/central/config/config.hpp"
#include "src/central/iploc/iploc.hpp"
#include "src/central/keyexp/keyexp.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/worker.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/store/store.hpp"
#include "src/central/suspend/suspend.hpp"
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
  void SetMailWorker(std::unique_ptr<mail::Worker> worker) { mailWorker_ = std::move(worker); }
  // The authentication clean-up worker (every 10 minutes), only with the identity service.
  void SetAuthWorker(std::unique_ptr<cleanup::Worker> worker) { authWorker_ = std::move(worker); }
  void SetCleanupJobs(CleanupJobs jobs) {
    keyexpJob_ = std::move(jobs.KeyExpNotifier);
    accountDeleteJob_ = std::move(jobs.AccountDeleteJob);
  }
  // The watcher, kept so that a relay enforcer can be handed to it later; null without one.
  const std::shared_ptr<suspend::Watcher>& suspendJob() const { return suspendJob_; }

 private:
  friend Server NewServer(config::Config cfg, std::shared_ptr<store::Store> store,
                          std::unique_ptr<cleanup::Worker> worker, net::Handler console,
                          Logger logger, std::optional<net::Listener> listener,
                          ServiceHandlers services);
  Server() = default;

  config::Config cfg_;
  std::unique_ptr<net::Server> httpServer_;
  std::optional<net::Listener> listener_;
  // Each worker is absent when it is not built; Run starts those present.
  std::unique_ptr<cleanup::Worker> worker_;      // clean-up: key expiry, account purge
  std::unique_ptr<cleanup::Worker> authWorker_;  // authentication clean-up
  std::unique_ptr<mail::Worker> mailWorker_;     // mail outbox delivery
  std::shared_ptr<store::Store> store_;          // may be null
  std::shared_ptr<const iploc::Locator> locator_;
  Logger logger_;
  std::shared_ptr<updateAnnouncer> updateJob_;
  std::unique_ptr<cleanup::Worker> updateWorker_;
  std::shared_ptr<suspend::Watcher> suspendJob_;
  std::unique_ptr<cleanup::Worker> suspendWorker_;
  std::shared_ptr<keyexp::Notifier> keyexpJob_;
  std::shared_ptr<cleanup::AccountDeleteJob> accountDeleteJob_;
  // After the HTTP server, so it goes first: a relay never closed (the serve-failure path)
  // aborts its sockets while the server's I/O threads still run.
  std::shared_ptr<relay::Relay> relay_;
};

// Builds the server: the route table over `store` (as the health check's Pinger), `console`
// and the service handlers (identity, CLI sign-in, enrollment, relay routes, pairing; each may
// be empty), behind an HTTP server with a 5 s read-header limit; with a store, the staged-update
// and suspended-workspace workers at their configured intervals. `store`, `worker`, `console`
// and `listener` may be absent. It cannot fail.
Server NewServer(config::Config cfg, std::shared_ptr<store::Store> store,
                 std::unique_ptr<cleanup::Worker> worker, net::Handler console, Logger logger,
                 std::optional<net::Listener> listener, ServiceHandlers services);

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
