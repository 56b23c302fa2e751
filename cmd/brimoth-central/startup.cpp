#include "cmd/brimoth-central/startup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>

#include "cmd/brimoth-central/admin.hpp"
#include "cmd/brimoth-central/cli_wiring.hpp"
#include "cmd/brimoth-central/devices_wiring.hpp"
#include "cmd/brimoth-central/hooks.hpp"
#include "cmd/brimoth-central/routes.hpp"
#include "src/base/scope.hpp"
#include "src/base/task_pool.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/cliauth/store_repository.hpp"
#include "src/central/console/console.hpp"
#include "src/central/enroll/store_repository.hpp"
#include "src/central/mail/outbox.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/trust_notify.hpp"
#include "src/central/notify/notify.hpp"
#include "src/central/ratelimit/manager.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/release_repository.hpp"
#include "src/i18n/i18n.hpp"

namespace brimoth::central {
namespace {

constexpr std::string_view kProgramName = "brimoth-central";
constexpr std::chrono::seconds kDrainLimit{5};
constexpr std::chrono::minutes kAuthCleanupInterval{10};

// The health check's view of the store. A missing store answers like a closed pool, so the
// check reports the database as unavailable instead of the server having no check.
class storePinger : public Pinger {
 public:
  explicit storePinger(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status Ping(const Context& ctx) override {
    if (!store_) return Fail(store::ErrPoolUnavailable);
    return store_->Ping(ctx);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

Status writeAll(std::FILE* out, std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  ok = std::fflush(out) == 0 && ok;
  if (ok) return Ok();
  return Fail(Error::New(errno != 0 ? std::strerror(errno) : "short write"));
}

void closeStore(const std::shared_ptr<store::Store>& store) {
  if (store) store->Close();
}

// The authentication clean-up job: the identity service's in-memory state first (its failure
// ends the pass), then, failures ignored, the CLI sign-in requests and dead tokens, the expired
// enrollments, the expired pairing requests and the expired relay tickets, last the expired web
// sessions.
cleanup::JobFunc::Fn authCleanupJob(std::shared_ptr<auth::Auth> identity,
                                    std::shared_ptr<cliauth::Service> cli,
                                    std::shared_ptr<enroll::Service> enrollment,
                                    std::shared_ptr<devices::Service> pairing,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<store::AuthRepository> repo) {
  return [identity = std::move(identity), cli = std::move(cli), enrollment = std::move(enrollment),
          pairing = std::move(pairing), store = std::move(store),
          repo = std::move(repo)](const Context& ctx, Time now) -> Status {
    BRIMOTH_RETURN_IF_ERROR(identity->Cleanup(ctx, now));
    // Left-over rows are refused by their expiry anyway; the next pass retries.
    if (cli) (void)cli->Cleanup(ctx, now);
    if (enrollment) (void)enrollment->Cleanup(ctx, now);
    if (pairing) (void)pairing->Cleanup(ctx, now);
    if (store) {
      // A ticket left over is refused at use anyway; the next pass retries.
      (void)store::RelayRepository(*store).DeleteExpiredTickets(ctx, now);
    }
    return repo->Cleanup(ctx, now);
  };
}

// The relay's three request handlers as the route table sees them. The relay is held weakly:
// the server owns it and destroys it before the HTTP server, so a request still running then
// finds it gone and answers 503.
class relayHandlers final : public RelayHandlers {
 public:
  explicit relayHandlers(std::weak_ptr<relay::Relay> r) : relay_(std::move(r)) {}
  void HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) override {
    if (auto rel = live(w)) rel->HandleNodeWebSocket(w, r);
  }
  void HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) override {
    if (auto rel = live(w)) rel->HandleSessionWebSocket(w, r);
  }
  void HandleTicket(net::ResponseWriter& w, net::Request& r) override {
    if (auto rel = live(w)) rel->HandleTicket(w, r);
  }

 private:
  std::shared_ptr<relay::Relay> live(net::ResponseWriter& w) {
    auto rel = relay_.lock();
    if (!rel) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      w.Write("relay: closed\n");
    }
    return rel;
  }
  std::weak_ptr<relay::Relay> relay_;
};

std::shared_ptr<RelayHandlers> relayRoutes(const std::shared_ptr<relay::Relay>& r) {
  return std::make_shared<relayHandlers>(r);
}

// The watcher ends a suspended workspace's relay traffic; held weakly for the same reason as
// above.
class relayEnforcer final : public suspend::Enforcer {
 public:
  explicit relayEnforcer(std::weak_ptr<relay::Relay> r) : relay_(std::move(r)) {}
  Status CloseWorkspaceSessions(const Context& ctx, std::string_view workspace_id) override {
    auto rel = relay_.lock();
    if (!rel) return Ok();  // gone with everything it carried
    return rel->CloseWorkspaceSessions(ctx, workspace_id);
  }

 private:
  std::weak_ptr<relay::Relay> relay_;
};

}  // namespace

std::string_view BuildVersion() { return BRIMOTH_VERSION_TEXT; }

Server::~Server() = default;

void Server::SetLocator(std::shared_ptr<const iploc::Locator> locator) {
  locator_ = std::move(locator);
}

void Server::SetRelay(std::shared_ptr<relay::Relay> relay) { relay_ = std::move(relay); }

Server NewServer(config::Config cfg, std::shared_ptr<store::Store> store,
                 std::unique_ptr<cleanup::Worker> worker, net::Handler console, Logger logger,
                 std::optional<net::Listener> listener, ServiceHandlers services) {
  // A default Logger already discards every record.
  Server s;
  if (store && cfg.UpdateInterval > Duration::zero()) {
    s.updateJob_ = newUpdateAnnouncer(
        notify::NewNotifier(nullptr),
        std::make_shared<releaseSource>(store::ReleaseRepository(store.get())), logger);
    s.updateWorker_ = cleanup::NewWorker(cfg.UpdateInterval, s.updateJob_, logger);
  }
  if (store && cfg.SuspendInterval > Duration::zero()) {
    s.suspendJob_ = suspend::NewWatcher(
        std::make_shared<suspendSource>(store::WorkspaceAdminRepository(store.get())), logger);
    s.suspendWorker_ = cleanup::NewWorker(cfg.SuspendInterval, s.suspendJob_, logger);
  }
  s.worker_ = std::move(worker);
  net::Router routes = NewRouter(std::make_shared<storePinger>(store), std::move(console), logger,
                                 std::move(services));
  s.httpServer_ = std::make_unique<net::Server>(
      ServerOptionsFor(std::move(routes), api::TrustedProxies(cfg.TrustedProxies), logger));
  s.cfg_ = std::move(cfg);
  s.listener_ = std::move(listener);
  s.store_ = std::move(store);
  s.locator_ = std::make_shared<iploc::NoopLocator>();
  s.logger_ = std::move(logger);
  return s;
}

Status Server::Run(const Context& ctx) {
  std::optional<net::Listener> listener = std::move(listener_);
  listener_.reset();
  if (!listener) {
    auto opened = net::Listener::Listen(cfg_.Listen);
    if (!opened) {
      closeStore(store_);
      return Fail(Error::Wrap(fmt::format("server: listen on {}", cfg_.Listen), opened.error()));
    }
    listener.emplace(std::move(*opened));
  }
  logger_.Info("starting brimoth-central", {{"listen", listener->LocalAddress()},
                                            {"public_console", cfg_.PublicConsole},
                                            {"public_relay", cfg_.PublicRelay},
                                            {"database_url", cfg_.DatabaseURL}});

  // Every present worker runs in a task of its own under one worker context, in this order;
  // both ways out cancel it and wait for every task, with no time limit. On a stop signal the
  // workers are told to stop right after the shutdown is announced and before the HTTP drain,
  // so a pass cut short by the shutdown is logged after that line, never before it.
  auto [workerCtx, cancelWorkers] = WithCancel(WithoutCancel(ctx));
  std::vector<std::thread> workers;
  auto startWorker = [&, wctx = workerCtx](auto* worker) {
    if (worker == nullptr) return;
    // Each worker logs its own job failures; what Run returns only says that it ended.
    workers.emplace_back([worker, wctx] { (void)worker->Run(wctx); });
  };
  startWorker(worker_.get());
  startWorker(authWorker_.get());
  startWorker(updateWorker_.get());
  startWorker(suspendWorker_.get());
  startWorker(mailWorker_.get());
  auto stopWorkers = [&, cancel = cancelWorkers] {
    cancel();
    for (auto& t : workers) t.join();
    workers.clear();
  };

  // The serve task reports its end (and an error other than the server's own "closed") here.
  struct serveState {
    Mutex mu;
    CondVar cv;
    bool served BRIMOTH_GUARDED_BY(mu) = false;
    bool stopRequested BRIMOTH_GUARDED_BY(mu) = false;
    std::optional<Error> err BRIMOTH_GUARDED_BY(mu);
  };
  auto state = std::make_shared<serveState>();
  std::thread serveTask([state, http = httpServer_.get(), l = std::move(*listener)]() mutable {
    Status served = http->Serve(std::move(l));
    MutexLock lk(state->mu);
    if (!served && !served.error().Is(net::ErrServerClosed)) state->err = served.error();
    state->served = true;
    state->cv.NotifyAll();
  });
  listener.reset();

  bool servedFirst;
  std::optional<Error> serveErr;
  {
    auto wake = ctx.OnDone([state] {
      MutexLock lk(state->mu);
      state->stopRequested = true;
      state->cv.NotifyAll();
    });
    MutexLock lk(state->mu);
    while (!state->served && !state->stopRequested) state->cv.Wait(state->mu);
    servedFirst = state->served;
    serveErr = state->err;
  }

  if (servedFirst) {
    serveTask.join();
    stopWorkers();
    closeStore(store_);
    if (serveErr) return Fail(Error::Wrap("server: serve error", *serveErr));
    return Ok();
  }

  // The drain gets its own limit: the process context has already ended.
  auto [shutdownCtx, cancel] = WithTimeout(WithoutCancel(ctx), kDrainLimit);
  logger_.Info("shutting down brimoth-central");
  cancelWorkers();
  std::optional<Error> shutdownErr;
  if (Status st = httpServer_->Shutdown(shutdownCtx); !st && !st.error().Is(net::ErrServerClosed)) {
    // Reported at the end: the rest of the shutdown still runs.
    shutdownErr = Error::Wrap("server: shutdown", st.error());
  }
  serveTask.join();
  stopWorkers();
  // The shutdown context stays alive for the relay: its sockets close before the pool does.
  if (relay_) (void)relay_->Close(shutdownCtx);  // always Ok
  cancel();
  closeStore(store_);
  logger_.Info("brimoth-central shutdown complete");
  if (shutdownErr) return Fail(*shutdownErr);
  return Ok();
}

namespace {

// The opened store with its chain cache, and the pool its chain replays run on.
struct openedStore {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<TaskPool> replayPool;
};

// The schema is never migrated here: that is the operator commands' job.
Result<openedStore> buildStore(const Context& ctx, const config::Config& cfg,
                               const decltype(startOptions::openStore)& open) {
  Result<store::Store> opened =
      open ? open(ctx, cfg.DatabaseURL) : store::Store::Open(ctx, cfg.DatabaseURL.Reveal());
  if (!opened) return Fail(Error::Wrap("open store", opened.error()));
  // Chain replays (the first decision on a workspace after start) check their signatures on
  // every core this process may run on.
  auto replayPool = std::make_shared<TaskPool>(TaskPool::CoreCount());
  auto st = std::make_shared<store::Store>(
      opened->WithChainCache(static_cast<std::size_t>(cfg.TrustCacheBytes), replayPool));
  return openedStore{std::move(st), std::move(replayPool)};
}

// Both built-in mail layouts: a layout that does not parse stops start-up before anything is
// served.
Status loadMailTemplates() {
  if (Status layouts = mail::LoadLayouts(); !layouts) {
    return Fail(Error::Wrap("load mail templates", layouts.error()));
  }
  return Ok();
}

// Trust-append collaborators. The propagator gets the relay once it is built; the mail queue
// is the mail service's trust notifier over the store and the mail settings, which also queues
// the identity service's account mails. The node-request checks serve the identity service (as
// NodeAuth, with the repository as NodeTrust) and the pairing service.
struct trustCollaborators {
  std::shared_ptr<store::AuthRepository> authRepo;
  std::shared_ptr<nodeauth::Verifier> nodeVerifier;
  std::shared_ptr<trustPropagator> propagator;
  std::shared_ptr<api::MailQueue> mailQueue;
};

trustCollaborators buildTrustCollaborators(const std::shared_ptr<store::Store>& st,
                                           const mail::Settings& settings, const Logger& logger) {
  trustCollaborators t;
  t.authRepo = std::make_shared<store::AuthRepository>(*st);
  t.nodeVerifier = std::make_shared<nodeauth::Verifier>(
      std::make_shared<nodeAuthRepository>(store::NewRelayRepository(*st)), SystemClock(), logger,
      st->SharedChains());
  t.propagator = std::make_shared<trustPropagator>();
  t.mailQueue = mail::NewStoreTrustNotifier(st.get(), settings);
  return t;
}

// The identity service, only when sessions or sign-in are configured; null otherwise.
Result<std::shared_ptr<auth::Auth>> buildIdentity(const config::Config& cfg,
                                                  const trustCollaborators& trust,
                                                  const Logger& logger) {
  if (cfg.SessionKey.Empty() && cfg.GitHubClientID.empty() && cfg.GoogleClientID.empty()) {
    return nullptr;
  }
  auth::Config ac;
  ac.Repository = trust.authRepo;
  ac.Clock = &SystemClock();
  ac.PublicConsole = cfg.PublicConsole;
  ac.SessionKey = cfg.SessionKey;
  if (!cfg.GitHubClientID.empty()) {
    auth::Provider p = auth::GitHub(cfg.GitHub);
    p.ClientID = cfg.GitHubClientID;
    p.ClientSecret = cfg.GitHubClientSecret;
    ac.Providers.emplace("github", std::move(p));
  }
  if (!cfg.GoogleClientID.empty()) {
    auth::Provider p = auth::Google(cfg.Google);
    p.ClientID = cfg.GoogleClientID;
    p.ClientSecret = cfg.GoogleClientSecret;
    ac.Providers.emplace("google", std::move(p));
  }
  ac.Propagator = trust.propagator;
  ac.MailQueue = trust.mailQueue;
  ac.Logger = logger;
  ac.NodeAuth = auth::NewNodeVerifier(trust.nodeVerifier);
  ac.NodeTrust = trust.authRepo;
  auto built = auth::New(std::move(ac));
  if (!built) return Fail(Error::Wrap("initialize authentication", built.error()));
  return std::move(*built);
}

// The configured IP location database, or lookups disabled when there is none or it does not
// load; a locator the caller gives wins over both.
std::shared_ptr<const iploc::Locator> chooseLocator(const config::Config& cfg, const Logger& logger,
                                                    std::shared_ptr<const iploc::Locator> given) {
  std::shared_ptr<const iploc::Locator> locator = std::make_shared<iploc::NoopLocator>();
  if (!cfg.IPLocFile.empty()) {
    auto db = iploc::LoadFile(cfg.IPLocFile);
    if (!db) {
      logger.Warn("failed to load ip location database; continuing with disabled lookup",
                  {{"path", cfg.IPLocFile}, {"err", db.error()}});
    } else {
      logger.Info("loaded ip location database", {{"path", cfg.IPLocFile},
                                                  {"ipv4_records", db->IPv4Count()},
                                                  {"ipv6_records", db->IPv6Count()}});
      locator = std::make_shared<iploc::DB>(std::move(*db));
    }
  }
  if (given) locator = std::move(given);
  return locator;
}

// The CLI sign-in and enrollment services share one rate-limit manager. It trusts no proxy of
// its own: the server's trusted proxies have set each request's client address already.
Result<std::shared_ptr<ratelimit::Manager>> buildApprovalLimits() {
  auto limits = ratelimit::NewManager(nullptr, {}, 0, ratelimit::CapacityStrategy::EvictOldest);
  if (!limits) return Fail(Error::Wrap("initialize rate limits", limits.error()));
  return std::shared_ptr<ratelimit::Manager>(std::move(*limits));
}

// The relay, over storage, with its traffic flusher started on the process context; without
// the identity service its authenticator refuses every ticket ("relay: auth is not
// configured").
Result<std::shared_ptr<relay::Relay>> buildRelay(const Context& ctx, const config::Config& cfg,
                                                 store::Store& st,
                                                 const std::shared_ptr<auth::Auth>& identity,
                                                 const Logger& logger) {
  relay::Config relayCfg;
  relayCfg.repository = relay::NewStoreRepositoryAdapter(store::NewRelayRepository(st));
  relay::AuthAdapter::Check sessionCheck;
  if (identity) {
    sessionCheck = [identity](net::Request& r,
                              net::ResponseWriter& w) -> Result<relay::AuthenticatedUser> {
      BRIMOTH_ASSIGN_OR_RETURN(auth::User user, identity->Authenticate(r, w));
      return relay::AuthenticatedUser{std::move(user.ID), std::move(user.Email)};
    };
  }
  relayCfg.authenticator = std::make_shared<relay::AuthAdapter>(std::move(sessionCheck));
  relayCfg.PublicRelayURL = cfg.PublicRelay;
  relayCfg.ExpectedOrigin = cfg.PublicConsole;
  relayCfg.CentralAddrs = config::CentralAddrsFromConsole(cfg.PublicConsole);
  relayCfg.LatestVersion = std::string(BuildVersion());
  relayCfg.logger = logger;
  auto built = relay::Relay::New(std::move(relayCfg));
  if (!built) return Fail(Error::Wrap("initialize relay", built.error()));
  (*built)->Start(ctx);
  return std::move(*built);
}

// The approval flows. The CLI sign-in service always exists; the other two may be absent.
struct approvalServices {
  std::shared_ptr<cliauth::Service> cli;
  std::shared_ptr<enroll::Service> enrollment;
  std::shared_ptr<devices::Service> pairing;
};

// The CLI sign-in service, whose failure stops start-up; the enrollment service, which shares
// its limits; the pairing service, only with the identity service and with limits of its own.
// Should enrollment or pairing fail to build, the server runs on without its routes.
Result<approvalServices> buildApprovals(const config::Config& cfg, store::Store& st,
                                        const std::shared_ptr<auth::Auth>& identity,
                                        const std::shared_ptr<const iploc::Locator>& locator,
                                        const std::shared_ptr<ratelimit::Manager>& limits,
                                        const trustCollaborators& trust,
                                        const std::shared_ptr<TaskPool>& replayPool,
                                        const Logger& logger) {
  approvalServices a;
  auto cli = cliauth::Service::New({.Repository = cliauth::NewStoreRepository(st),
                                    .Auth = cliAuthenticator(identity),
                                    .Outbox = cliOutbox(mail::NewSQLOutboxStore(&st)),
                                    .Locator = locator,
                                    .RateLimiter = limits,
                                    .PublicConsole = cfg.PublicConsole});
  if (!cli) return Fail(Error::Wrap("initialize cli auth service", cli.error()));
  a.cli = std::move(*cli);

  auto enrollment =
      enroll::Service::New({.Repository = enroll::NewStoreRepository(st),
                            .Auth = enrollAuthenticator(identity),
                            .Locator = locator,
                            .RateLimiter = limits,
                            .PublicConsole = cfg.PublicConsole,
                            .PublicRelay = cfg.PublicRelay,
                            .CentralAddrs = config::CentralAddrsFromConsole(cfg.PublicConsole),
                            .Logger = logger,
                            .ReplayPool = replayPool});
  if (!enrollment) {
    logger.Warn("failed to initialize enroll service", {{"err", enrollment.error()}});
  } else {
    a.enrollment = std::move(*enrollment);
  }

  if (identity) {
    auto pairLimits =
        ratelimit::NewManager(nullptr, {}, 0, ratelimit::CapacityStrategy::EvictOldest);
    devices::Config dc;
    dc.Repository = devices::NewStoreRepository(store::NewDeviceRepository(st));
    dc.Auth = devicesAuthenticator(identity);
    if (pairLimits) dc.RateLimiter = std::move(*pairLimits);
    dc.Logger = logger;
    dc.NodeAuth = devices::NewNodeVerifier(trust.nodeVerifier);
    dc.Chains = st.SharedChains();
    Result<std::shared_ptr<devices::Service>> pairing =
        pairLimits ? devices::New(std::move(dc)) : Fail(pairLimits.error());
    if (!pairing) {
      logger.Warn("failed to initialize devices service", {{"err", pairing.error()}});
    } else {
      a.pairing = std::move(*pairing);
    }
  }
  return a;
}

// The clean-up worker over the store's periodic jobs, the mailer that the purge notice and the
// outbox worker send through, and the two jobs the server keeps a hand on.
struct cleanupWiring {
  std::shared_ptr<mail::Mailer> mailer;
  std::unique_ptr<cleanup::Worker> worker;
  CleanupJobs jobs;
};

cleanupWiring buildJobs(const config::Config& cfg, const std::shared_ptr<store::Store>& st,
                        const Logger& logger) {
  cleanupWiring c;
  // The store is always there at this point (a failed open stops start-up), so there is a
  // mailer; without one neither the purge notice nor the outbox worker would send anything.
  c.mailer = newMailer(cfg, logger);
  auto [jobs, cleanupJobs] =
      buildCleanupJobs(st, c.mailer, mailSettings(cfg), cfg.MailFrom, logger);
  std::shared_ptr<cleanup::Job> job = jobs.empty() ? std::make_shared<cleanup::JobFunc>(nullptr)
                                                   : cleanup::MultiJob(std::move(jobs));
  c.worker = cleanup::NewWorker(cfg.CleanupInterval, std::move(job), logger);
  c.jobs = std::move(cleanupJobs);
  return c;
}

// What start-up has built by the time the server is made, in the order it built it.
struct components {
  std::shared_ptr<store::Store> store{};
  std::shared_ptr<TaskPool> replayPool{};
  trustCollaborators trust{};
  std::shared_ptr<auth::Auth> identity{};  // null without sessions or sign-in
  net::Handler console{};
  std::shared_ptr<const iploc::Locator> locator{};
  std::shared_ptr<relay::Relay> relay{};
  approvalServices approvals{};
};

ServiceHandlers serviceHandlers(const components& c) {
  const approvalServices& a = c.approvals;
  return {.auth = c.identity ? c.identity->Handler() : nullptr,
          .cli = a.cli->Handler(),
          .enroll = a.enrollment ? a.enrollment->Handler() : nullptr,
          .relay = relayRouteHandler(relayRoutes(c.relay)),
          .devices = a.pairing ? a.pairing->Handler() : nullptr};
}

// The server over everything built, with the workers that start-up adds to it. It cannot fail.
Server buildServer(config::Config cfg, components c, cleanupWiring jobs, const Logger& logger,
                   std::optional<net::Listener> listener) {
  auto mailWorker = std::make_unique<mail::Worker>(
      mail::NewSQLOutboxStore(c.store.get()), jobs.mailer, mailSettings(cfg),
      std::initializer_list<mail::WorkerOption>{mail::WithDefaultFrom(cfg.MailFrom),
                                                mail::WithLogger(logger)});
  Server server = NewServer(std::move(cfg), c.store, std::move(jobs.worker), std::move(c.console),
                            logger, std::move(listener), serviceHandlers(c));
  // While the watcher lists a workspace, the relay refuses it, and the watcher ends what it has
  // open. Neither owns the other: the server owns both.
  if (const auto& watcher = server.suspendJob()) {
    c.relay->SetSuspendedQuery(
        [w = std::weak_ptr<suspend::Watcher>(watcher)](std::string_view workspace_id) {
          auto live = w.lock();
          return live && live->IsSuspended(workspace_id);
        });
    watcher->SetEnforcer(std::make_shared<relayEnforcer>(c.relay));
  }
  server.SetRelay(std::move(c.relay));
  server.SetCleanupJobs(std::move(jobs.jobs));
  server.SetLocator(std::move(c.locator));
  if (c.identity) {
    const approvalServices& a = c.approvals;
    server.SetAuthWorker(cleanup::NewWorker(
        kAuthCleanupInterval,
        std::make_shared<cleanup::JobFunc>(
            authCleanupJob(c.identity, a.cli, a.enrollment, a.pairing, c.store, c.trust.authRepo)),
        logger));
  }
  server.SetMailWorker(std::move(mailWorker));
  return server;
}

}  // namespace

Status start(const Context& ctx, LogWriter logWriter, const config::Lookup& lookup,
             startOptions options) {
  auto cfg = config::LoadFrom(lookup);
  if (!cfg) return Fail(Error::Wrap("load config", cfg.error()));
  Logger logger = logWriter ? Logger::ToSink(std::move(logWriter)) : Logger();

  BRIMOTH_ASSIGN_OR_RETURN(openedStore opened, buildStore(ctx, *cfg, options.openStore));
  components c{.store = std::move(opened.store), .replayPool = std::move(opened.replayPool)};
  // Declared after `c`, so a failure closes the pool before the parts built over it go.
  ScopeExit closeStoreOnFailure([&c] { c.store->Close(); });

  BRIMOTH_RETURN_IF_ERROR(loadMailTemplates());
  c.trust = buildTrustCollaborators(c.store, mailSettings(*cfg), logger);
  BRIMOTH_ASSIGN_OR_RETURN(c.identity, buildIdentity(*cfg, c.trust, logger));
  auto console = console::Handler();
  if (!console) return Fail(Error::Wrap("initialize console handler", console.error()));
  c.console = std::move(*console);
  c.locator = chooseLocator(*cfg, logger, options.locator);
  BRIMOTH_ASSIGN_OR_RETURN(auto limits, buildApprovalLimits());
  BRIMOTH_ASSIGN_OR_RETURN(c.relay, buildRelay(ctx, *cfg, *c.store, c.identity, logger));
  c.trust.propagator->relay = c.relay;
  BRIMOTH_ASSIGN_OR_RETURN(c.approvals, buildApprovals(*cfg, *c.store, c.identity, c.locator,
                                                       limits, c.trust, c.replayPool, logger));
  cleanupWiring jobs = buildJobs(*cfg, c.store, logger);

  // Nothing below fails: from here on the server owns the store, and Run closes its pool.
  closeStoreOnFailure.Release();
  Server server = buildServer(std::move(*cfg), std::move(c), std::move(jobs), logger,
                              std::move(options.listener));
  if (options.onServer) options.onServer(server);
  return server.Run(ctx);
}

Status run(std::FILE* out, std::string_view version, std::string_view language) {
  auto catalog = i18n::Load(language);
  if (!catalog) return Fail(Error::Wrap("load messages", catalog.error()));
  auto line = catalog->Lookup("cli.version");
  if (!line) return Fail(Error::New("missing cli.version message"));
  Status written = writeAll(out, i18n::Format(*line, {kProgramName, version}));
  if (written) return Ok();
  std::string_view wrap = catalog->Lookup("cli.error.write_version").value_or("write version: %w");
  return Fail(
      Error::WithCauses(i18n::Format(wrap, {written.error().Message()}), {written.error()}));
}

int dispatch(std::span<const std::string> args, const config::Lookup& lookup, std::FILE* out,
             std::FILE* err, const std::function<Context()>& serverContext) {
  auto env = [&](std::string_view name) {
    return lookup ? lookup(name) : config::EnvironmentLookup(name);
  };
  const std::string language(i18n::Select("", env("BRIMOTH_LANG"), env("LANG")));

  if (!args.empty() && (args[0] == "version" || args[0] == "--version" || args[0] == "-v")) {
    if (Status st = run(out, BuildVersion(), language); !st) {
      (void)writeAll(err, st.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  if (!args.empty() && args[0] == "admin") {
    if (Status st = RunAdmin(Context::Background(), args.subspan(1), lookup); !st) {
      (void)writeAll(err, st.error().Message() + "\n");
      return 1;
    }
    return 0;
  }

  Context ctx = serverContext ? serverContext() : Context::Background();
  // A failed write to standard error has nowhere left to be reported.
  LogWriter logWriter = [err](std::string_view line) { (void)writeAll(err, line); };
  Status served = start(ctx, std::move(logWriter), lookup);
  if (served) return 0;
  std::string_view format = "server error: %v\n";
  auto catalog = i18n::Load(language);
  std::optional<std::string_view> found;
  if (catalog) found = catalog->Lookup("cli.error.server");
  if (found) format = *found;
  (void)writeAll(err, i18n::Format(format, {served.error().Message()}));
  return 1;
}

}  // namespace brimoth::central
