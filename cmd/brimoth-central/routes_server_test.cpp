// The route table behind the real HTTP server, over sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/brimoth-central/routes.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/console/console.hpp"
#include "src/db/pool.hpp"
#include "src/net/router.hpp"
#include "src/net/server.hpp"
#include "src/net/server_errors.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::central {
namespace {

using net::testing::Fields;
using net::testing::Response;
using net::testing::TestServer;

constexpr std::string_view kJSON404 =
    R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})";
constexpr std::string_view kText404 = "404 page not found\n";

// A stand-in service: names itself in a header (which HEAD answers keep) and in the body.
net::Handler Stub(std::string name) {
  return [name](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("X-Served-By", name);
    w.Write(name);
  };
}

class StubRelay : public RelayHandlers {
 public:
  void HandleNodeWebSocket(net::ResponseWriter& w, net::Request& r) override {
    Stub("relay-node")(w, r);
  }
  void HandleSessionWebSocket(net::ResponseWriter& w, net::Request& r) override {
    Stub("relay-session")(w, r);
  }
  void HandleTicket(net::ResponseWriter& w, net::Request& r) override {
    Stub("relay-ticket")(w, r);
  }
};

class FixedPinger : public Pinger {
 public:
  explicit FixedPinger(Status result) : result_(std::move(result)) {}
  Status Ping(const Context&) override { return result_; }

 private:
  Status result_;
};

enum class Config { kFull, kNoAuth, kNoConsole, kAuthOnly };

std::string Name(Config c) {
  switch (c) {
    case Config::kFull:
      return "full";
    case Config::kNoAuth:
      return "no-auth";
    case Config::kNoConsole:
      return "no-console";
    case Config::kAuthOnly:
      return "auth-only";
  }
  return "?";
}

// The service sets start-up can produce: the pairing service needs the identity service, and
// a build may or may not have a console handler.
net::Router MakeRouter(Config config) {
  auto pinger = std::make_shared<FixedPinger>(Ok());
  net::Handler console = Stub("console");
  net::Handler auth = Stub("auth"), cli = Stub("cli"), enroll = Stub("enroll"),
               devices = Stub("devices");
  net::Handler relay = relayRouteHandler(std::make_shared<StubRelay>());
  switch (config) {
    case Config::kFull:
      return NewRouter(pinger, console, {}, {auth, cli, enroll, relay, devices});
    case Config::kNoAuth:
      return NewRouter(pinger, console, {}, {nullptr, cli, enroll, relay});
    case Config::kNoConsole:
      return NewRouter(pinger, nullptr, {}, {auth, cli, enroll, relay, devices});
    case Config::kAuthOnly:
      return NewRouter(pinger, console, {}, {auth});
  }
  return {};
}

// Who answered: the stand-in's name, or the answer's body when no stand-in served it.
std::string ServedBy(const Response& r) {
  if (auto by = r.headers.Find("X-Served-By")) return std::string(*by);
  return r.body;
}

const Fields kHTML = {{"Accept", "text/html,application/xhtml+xml"}};
const Fields kJSONAccept = {{"Accept", "application/json"}};

TEST(RouteTableServerTest, WhoServesWhat) {
  using C = Config;
  struct Case {
    Config config;
    std::string method;
    std::string path;
    Fields headers;
    int status;
    std::string want;  // the serving stand-in's name, or the exact body
  };
  const std::string j404(kJSON404), t404(kText404);
  const Case cases[] = {
      {C::kFull, "GET", "/healthz", {}, 200, R"({"status":"ok"})"},
      {C::kFull, "GET", "/api/v1/healthz", {}, 404, j404},
      {C::kFull, "GET", "/healthz/x", {}, 200, "console"},
      // The JSON 404 is for "/api/" exactly.
      {C::kFull, "GET", "/api/v1/unknown", {}, 404, j404},
      {C::kFull, "POST", "/api/v1/unknown", {}, 404, j404},
      {C::kFull, "GET", "/api/", {}, 404, j404},
      {C::kFull, "GET", "/api", {}, 200, "console"},
      {C::kFull, "GET", "/API/x", {}, 200, "console"},
      {C::kFull, "GET", "/servers", {}, 200, "console"},
      {C::kFull, "POST", "/", {}, 200, "console"},
      // Pairing paths, and browser navigations to them.
      {C::kFull, "GET", "/devices", {}, 200, "console"},
      {C::kFull, "GET", "/api/v1/devices", {}, 404, j404},
      {C::kFull, "GET", "/devices/pending/ABCD-EFGH", kHTML, 200, "console"},
      {C::kFull, "HEAD", "/devices/pending/ABCD-EFGH", kHTML, 200, "console"},
      {C::kFull, "GET", "/devices/pending/ABCD-EFGH", kJSONAccept, 200, "devices"},
      {C::kFull, "GET", "/devices/pending/ABCD-EFGH", {}, 200, "devices"},
      {C::kFull, "POST", "/devices/pending/ABCD-EFGH", kHTML, 200, "devices"},
      {C::kFull, "GET", "/devices/", {{"Accept", "TEXT/HTML"}}, 200, "devices"},
      {C::kFull,
       "GET",
       "/devices/x",
       {{"Accept", "application/json"}, {"Accept", "text/html"}},
       200,
       "devices"},
      {C::kFull, "GET", "/api/v1/devices/pending/ABCD-EFGH", kHTML, 200, "devices"},
      {C::kFull, "GET", "/workspaces/w_1/devices", {{"Authorization", "Bearer t"}}, 200, "devices"},
      {C::kFull, "GET", "/workspaces/w_1/devices", kHTML, 200, "console"},
      {C::kFull, "GET", "/workspaces/w_1/devices", {}, 200, "devices"},
      {C::kFull,
       "GET",
       "/api/v1/workspaces/w_1/devices",
       {{"Authorization", "Bearer t"}},
       200,
       "devices"},
      {C::kFull, "GET", "/workspaces/w_1/devices/x", {}, 200, "auth"},
      // The bearer switch.
      {C::kFull, "GET", "/me", {}, 200, "auth"},
      {C::kFull, "GET", "/me", {{"Authorization", "bearer t"}}, 200, "auth"},
      {C::kFull, "GET", "/me", {{"Authorization", "Bearer"}}, 200, "auth"},
      {C::kFull, "GET", "/me", {{"Authorization", "Basic dTpw"}}, 200, "auth"},
      {C::kFull, "GET", "/me", {{"Authorization", "Bearer tok"}}, 200, "cli"},
      {C::kFull, "PATCH", "/api/v1/me", {{"Authorization", "Bearer tok"}}, 200, "cli"},
      {C::kFull,
       "GET",
       "/me",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer t"}},
       200,
       "auth"},
      {C::kFull, "POST", "/me/delete", {{"Authorization", "Bearer t"}}, 200, "cli"},
      {C::kFull, "GET", "/api/v1/workspaces/w_1", {}, 200, "auth"},
      {C::kFull, "GET", "/workspaces/w_1/nodes", {{"Authorization", "Bearer t"}}, 200, "cli"},
      {C::kFull, "GET", "/workspaces/w_1/nodes", {}, 200, "auth"},
      {C::kFull, "GET", "/workspaces/", {}, 200, "auth"},
      {C::kFull, "GET", "/workspaces", {}, 200, "console"},
      // CLI paths keep their service whatever the credential.
      {C::kFull, "GET", "/me/cli-tokens", {}, 200, "cli"},
      {C::kFull, "DELETE", "/api/v1/me/cli-tokens/tok_1", {}, 200, "cli"},
      {C::kFull, "GET", "/me/identities", {}, 200, "auth"},
      {C::kFull, "POST", "/cli/authorize", {}, 200, "cli"},
      {C::kFull, "GET", "/api/v1/version", {}, 200, "cli"},
      {C::kFull, "GET", "/version", {}, 200, "cli"},
      {C::kFull, "PATCH", "/nodes/n_1", {}, 200, "cli"},
      {C::kFull, "GET", "/api/v1/nodes/n_1", {}, 200, "cli"},
      {C::kFull, "GET", "/nodes", {}, 200, "console"},
      // Enrollment.
      {C::kFull, "POST", "/enroll", {}, 200, "enroll"},
      {C::kFull, "POST", "/api/v1/enroll/poll", {}, 200, "enroll"},
      {C::kFull, "GET", "/enrollx", {}, 200, "console"},
      // The relay, bare only for its sockets, and its own 404 below its prefixes.
      {C::kFull, "GET", "/v1/node", {}, 200, "relay-node"},
      {C::kFull, "POST", "/v1/session", {}, 200, "relay-session"},
      {C::kFull, "GET", "/api/v1/v1/node", {}, 404, j404},
      {C::kFull, "POST", "/relay/ticket", {}, 200, "relay-ticket"},
      {C::kFull, "POST", "/api/v1/relay/ticket", {}, 200, "relay-ticket"},
      {C::kFull, "POST", "/relay/ticket/x", {}, 404, t404},
      {C::kFull, "GET", "/api/v1/relay/other", {}, 404, t404},
      {C::kFull, "GET", "/relay/", {}, 404, t404},
      // Sign-in paths exist under /api/v1 only.
      {C::kFull, "GET", "/api/v1/auth/github/start", {}, 200, "auth"},
      {C::kFull, "GET", "/api/v1/dev/anything", {}, 200, "auth"},
      {C::kFull, "GET", "/auth/github/start", {}, 200, "console"},

      // Without the identity service (and so without pairing).
      {C::kNoAuth, "GET", "/me", {}, 200, "console"},
      {C::kNoAuth, "GET", "/api/v1/me", {}, 404, j404},
      {C::kNoAuth, "GET", "/workspaces/w_1", {}, 200, "cli"},
      {C::kNoAuth, "GET", "/api/v1/workspaces/w_1/nodes", {}, 200, "cli"},
      {C::kNoAuth, "GET", "/workspaces/w_1/devices", {}, 200, "cli"},
      {C::kNoAuth, "GET", "/me/cli-tokens", {}, 200, "cli"},
      {C::kNoAuth, "GET", "/api/v1/auth/github/start", {}, 404, j404},
      {C::kNoAuth, "GET", "/devices/pending/x", {}, 200, "console"},
      {C::kNoAuth, "GET", "/api/v1/devices/pending/x", {}, 404, j404},
      {C::kNoAuth, "POST", "/enroll", {}, 200, "enroll"},

      // Without a console handler.
      {C::kNoConsole, "GET", "/servers", {}, 404, t404},
      {C::kNoConsole, "GET", "/", {}, 404, t404},
      {C::kNoConsole, "GET", "/api/x", {}, 404, j404},
      {C::kNoConsole, "GET", "/devices/pending/x", kHTML, 200, "devices"},
      {C::kNoConsole, "GET", "/me", {}, 200, "auth"},

      // The identity service alone, from a list that names only it.
      {C::kAuthOnly, "GET", "/workspaces/w_1", {{"Authorization", "Bearer t"}}, 200, "auth"},
      {C::kAuthOnly, "GET", "/me/cli-tokens", {}, 200, "auth"},
      {C::kAuthOnly, "GET", "/version", {}, 200, "console"},
      {C::kAuthOnly, "GET", "/api/v1/enroll", {}, 404, j404},
      {C::kAuthOnly, "GET", "/v1/node", {}, 200, "console"},
      {C::kAuthOnly, "GET", "/devices/pending/x", {}, 200, "console"},
  };
  std::map<Config, std::unique_ptr<TestServer>> servers;
  for (Config c : {C::kFull, C::kNoAuth, C::kNoConsole, C::kAuthOnly}) {
    servers[c] = std::make_unique<TestServer>(MakeRouter(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.config) + ": " + c.method + " " + c.path);
    Response r = servers[c.config]->Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ServedBy(r), c.want);
    if (c.want == j404) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(r.headers.Has("Cache-Control"));
    }
    if (c.want == t404) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouteTableServerTest, MethodRules) {
  struct Case {
    std::string method, path;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"HEAD", "/healthz", "GET"},       {"POST", "/healthz", "GET"},
      {"DELETE", "/healthz", "GET"},     {"FOO", "/healthz", std::nullopt},
      {"FOO", "/me", std::nullopt},      {"FOO", "/api/v1/unknown", std::nullopt},
      {"FOO", "/servers", std::nullopt}, {"FOO", "/v1/node", std::nullopt},
  };
  TestServer server(MakeRouter(Config::kFull));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.Do(c.method, c.path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.Has("X-Served-By"));
    if (c.allow) {
      EXPECT_EQ(r.headers.Get("Allow"), *c.allow);
    } else {
      EXPECT_FALSE(r.headers.Has("Allow"));
    }
  }
  // Every known method reaches a service, which decides itself.
  for (const char* m : {"OPTIONS", "PUT", "QUERY", "TRACE", "DELETE"}) {
    EXPECT_EQ(ServedBy(server.Do(m, "/enroll")), "enroll") << m;
  }
}

TEST(RouteTableServerTest, HealthCheckAnswers) {
  struct Case {
    const char* name;
    std::shared_ptr<Pinger> pinger;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"up", std::make_shared<FixedPinger>(Ok()), 200, R"({"status":"ok"})"},
      {"ping fails",
       std::make_shared<FixedPinger>(
           Fail(Error::New("store: database pool is closed or uninitialized"))),
       503, R"({"status":"unavailable"})"},
      {"no pinger", nullptr, 503, R"({"status":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(NewRouter(c.pinger, Stub("console"), {}, {}));
    Response r = server.Do("GET", "/healthz");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);  // exactly, without a line end
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size()));
  }
}

// Passes everything through, as a writer that buffers, counts or compresses would.
class ForwardingWriter final : public net::ResponseWriter {
 public:
  explicit ForwardingWriter(net::ResponseWriter& inner) : inner_(inner) {}
  net::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override { inner_.Write(data); }
  int StatusCode() const override { return inner_.StatusCode(); }

 private:
  net::ResponseWriter& inner_;
};

// Every server error answer of a service leaves exactly one ERROR record naming the route's
// pattern, never the path or query (they carry codes); refusals leave none. The noted cause
// reaches the record however many writers are wrapped around the server's.
TEST(RouteTableServerTest, EveryServerErrorWritesOneRecord) {
  LogCapture log;
  Logger logger = log.logger();
  const net::Handler answer = [](net::ResponseWriter& w, net::Request& r) {
    if (r.Param("cli_req_id") == "broken") {
      net::NoteServerError(
          r, Error::Wrap("store: get cli request", Error::New("connection reset by peer")));
      w.WriteHeader(500);
    } else if (r.Param("cli_req_id") == "bare") {
      w.WriteHeader(503);  // a server error with no cause given
    } else {
      w.WriteHeader(404);
    }
  };
  const net::Middleware wrapTwice = [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      ForwardingWriter outer(w);
      ForwardingWriter inner(outer);
      next(inner, r);
    };
  };
  net::Router cli;
  cli.Post("/cli/{cli_req_id}/approve", answer);
  cli.With({wrapTwice}).Post("/cli/{cli_req_id}/deny", answer);
  TestServer server(
      NewRouter(std::make_shared<FixedPinger>(Ok()), Stub("console"), logger, {nullptr, cli}));
  EXPECT_EQ(server.Do("POST", "/cli/unknown/approve?code=SECRETCODE").status, 404);
  EXPECT_EQ(server.Do("GET", "/healthz").status, 200);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();

  EXPECT_EQ(server.Do("POST", "/cli/broken/approve?code=SECRETCODE").status, 500);
  EXPECT_EQ(server.Do("POST", "/cli/bare/approve").status, 503);
  EXPECT_EQ(server.Do("POST", "/cli/broken/deny").status, 500);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto record = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(record.at("level"), "ERROR");
  EXPECT_EQ(record.at("method"), "POST");
  EXPECT_EQ(record.at("route"), "/cli/{cli_req_id}/approve");
  EXPECT_EQ(record.at("status"), 500);
  EXPECT_EQ(record.at("err"), "store: get cli request: connection reset by peer");
  EXPECT_EQ(lines[0].find("SECRETCODE"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("broken"), std::string::npos) << lines[0];
  auto bare = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(bare.at("status"), 503);
  EXPECT_FALSE(bare.contains("err"));
  auto wrapped = boost::json::parse(lines[2]).as_object();
  EXPECT_EQ(wrapped.at("route"), "/cli/{cli_req_id}/deny");
  EXPECT_EQ(wrapped.at("status"), 500);
  EXPECT_EQ(wrapped.at("err"), "store: get cli request: connection reset by peer");
}

// The health check over a real connection pool, counting the checks under way.
class PoolPinger : public Pinger {
 public:
  explicit PoolPinger(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Status Ping(const Context& ctx) override {
    ++entered;
    return pool_->Ping(ctx);
  }
  std::atomic<int> entered{0};

 private:
  std::shared_ptr<db::Pool> pool_;
};

// A database that accepts connections and never answers: every health check waits on it until
// its own 3 s are up, and none of them may hold up a request that needs no database.
TEST(RouteTableServerTest, HungDatabaseStarvesNoOtherRequest) {
  // Never accepted from: the kernel completes each connection, and nothing is ever said.
  auto hung = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(hung.has_value());
  auto cfg = db::ParseConfig("postgresql://u@" + hung->LocalAddress() + "/db?sslmode=disable");
  ASSERT_TRUE(cfg.has_value());
  auto pinger = std::make_shared<PoolPinger>(db::Pool::Create(*cfg));
  TestServer server(NewRouter(pinger, Stub("console"), {}, {}), /*worker_threads=*/4);

  constexpr int kChecks = 200;
  std::vector<Response> answers(kChecks);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kChecks; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = server.Do("GET", "/healthz");
      ++answered;
    });
  }
  // Every check is in the pool at once, far more than the kept handler threads.
  for (int i = 0; i < 6000 && pinger->entered.load() < kChecks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pinger->entered.load(), kChecks);
  Response page = server.Do("GET", "/");
  EXPECT_EQ(page.body, "console");
  EXPECT_LT(answered.load(), kChecks) << "the page waited for the health checks";
  for (auto& t : clients) t.join();
  for (const Response& r : answers) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"status":"unavailable"})");
  }
}

// Only what answers from memory is declared never to block; every route that may reach storage
// (a service, the bearer switch, the health check) stays with the workers.
TEST(RouteTableServerTest, OnlyAnswersFromMemoryNeverBlock) {
  using C = Config;
  const Fields bearer = {{"Authorization", "Bearer cli_abc"}};
  struct Case {
    Config config;
    std::string method, path;
    Fields headers;
    bool never_blocks;
  };
  const Case cases[] = {
      {C::kFull, "GET", "/", {}, true},  // the console, through the 404 fallback
      {C::kFull, "GET", "/assets/app.js", {}, true},
      {C::kFull, "GET", "/api/v1/unknown", {}, true},
      {C::kFull, "BREW", "/api/v1/me", {}, true},  // unknown method: the 405
      {C::kFull, "POST", "/healthz", {}, true},
      {C::kFull, "GET", "/healthz", {}, false},
      {C::kFull, "GET", "/devices/pending/ABCD", kHTML, true},
      {C::kFull, "HEAD", "/workspaces/w_1/devices", kHTML, true},
      {C::kFull, "GET", "/devices/pending/ABCD", kJSONAccept, false},
      {C::kFull, "GET", "/api/v1/devices/pending/ABCD", kHTML, false},
      {C::kFull, "GET", "/api/v1/workspaces/w_1/nodes", bearer, false},
      {C::kFull, "GET", "/api/v1/workspaces/w_1/nodes", kHTML, false},
      {C::kFull, "GET", "/api/v1/me", bearer, false},
      {C::kFull, "GET", "/me", kHTML, false},
      {C::kFull, "GET", "/api/v1/auth/session", {}, false},
      {C::kFull, "GET", "/cli/auth", kHTML, false},
      {C::kFull, "GET", "/version", {}, false},
      {C::kFull, "POST", "/api/v1/enroll", {}, false},
      {C::kFull, "GET", "/v1/node", {}, true},
      {C::kFull, "GET", "/v1/session", {}, true},
      {C::kFull, "GET", "/relay/ticket", {}, false},
      {C::kFull, "GET", "/relay/other", {}, false},
      {C::kNoConsole, "GET", "/devices/pending/ABCD", kHTML, false},
      {C::kNoConsole, "GET", "/", {}, true},
      {C::kNoAuth, "GET", "/me", kHTML, true},
      {C::kNoAuth, "GET", "/workspaces/w_1/nodes", bearer, false},
      {C::kAuthOnly, "GET", "/workspaces/w_1/devices", kHTML, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.config) + " " + c.method + " " + c.path);
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(MakeRouter(c.config).NeverBlocks(r), c.never_blocks);
  }
}

// A health check held in the database until the test lets it go.
class StuckPinger : public Pinger {
 public:
  Status Ping(const Context&) override {
    ++entered;
    released.wait();
    return Ok();
  }
  void Release() { release.set_value(); }
  std::atomic<int> entered{0};

 private:
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// With the server options the executable runs and every worker held in storage, what answers
// from memory is still answered, and what needs a worker waits for one.
TEST(RouteTableServerTest, AnswersFromMemoryWhileEveryWorkerIsInStorage) {
  constexpr int kWorkers = 2;
  auto pinger = std::make_shared<StuckPinger>();
  net::ServerOptions o = ServerOptionsFor(
      NewRouter(pinger, Stub("console"), {},
                {Stub("auth"), Stub("cli"), Stub("enroll"), nullptr, Stub("devices")}),
      {}, {});
  o.worker_threads = kWorkers;
  o.max_worker_threads = kWorkers;
  TestServer server(std::move(o));

  std::vector<std::thread> held;
  std::vector<Response> checks(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    held.emplace_back([&, i] { checks[i] = server.Do("GET", "/healthz"); });
  }
  for (int i = 0; i < 6000 && pinger->entered.load() < kWorkers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pinger->entered.load() != kWorkers) {
    pinger->Release();
    for (auto& t : held) t.join();
    FAIL() << "the health checks did not all reach the database";
  }
  // Should an answer below wait for a worker after all, it comes only once this lets go.
  std::atomic<bool> let_go{false};
  std::promise<void> answered;
  std::thread failsafe([&, done = answered.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) let_go = true;
    pinger->Release();
  });
  // Requests that need a worker, sent first: none may be answered while the workers are held.
  std::atomic<int> waited{0};
  std::vector<std::thread> queued;
  for (std::string path : {"/api/v1/me", "/devices/pending/ABCD"}) {
    queued.emplace_back([&, path] {
      Response r = server.Do("GET", path, {{"Authorization", "Bearer cli_abc"}});
      EXPECT_EQ(r.status, 200) << path;
      ++waited;
    });
  }

  struct Case {
    std::string method, path;
    Fields headers;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/", {}, 200, "console"},
      {"GET", "/devices/pending/ABCD", kHTML, 200, "console"},
      {"GET", "/api/v1/unknown", {}, 404, std::string(kJSON404)},
      {"BREW", "/", {}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ServedBy(r), c.want);
  }
  EXPECT_FALSE(let_go.load()) << "an answer from memory waited for a held worker";
  EXPECT_EQ(waited.load(), 0) << "a request that may block was answered without a worker";
  answered.set_value();
  failsafe.join();
  for (auto& t : held) t.join();
  for (auto& t : queued) t.join();
  for (const Response& r : checks) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(waited.load(), 2);
}

// The executable's server options carry its trusted proxies: a proxy's connections count only
// in the total, so the clients behind it are not held to one address's bound, while every other
// address still is.
TEST(RouteTableServerTest, TrustedProxyConnectionsAreExemptFromTheAddressBound) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto proxy, ParsePrefix("127.0.0.1/32"));
  net::ServerOptions o =
      ServerOptionsFor(NewRouter(std::make_shared<FixedPinger>(Ok()), Stub("console"), {}, {}),
                       api::TrustedProxies({proxy}), {});
  o.max_connections_per_address = 2;  // 256 in the executable; the exemption is the same
  o.read_header_timeout = std::chrono::seconds(120);  // the held connections stay open
  TestServer server(std::move(o));
  std::vector<std::unique_ptr<net::testing::HeldConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(net::testing::HeldConnection::Open(server.port(), "127.0.0.1"));
    EXPECT_NE(held.back(), nullptr) << "the proxy's connection " << i << " was refused";
  }
  for (int i = 0; i < 2; ++i) {
    held.push_back(net::testing::HeldConnection::Open(server.port(), "127.0.0.2"));
    EXPECT_NE(held.back(), nullptr) << i;
  }
  EXPECT_EQ(net::testing::HeldConnection::Open(server.port(), "127.0.0.2"), nullptr);
}

constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"ko\"><div id=\"app\"></div><script type=\"module\" "
    "src=\"/assets/index-1a2b.js\"></script></html>";
constexpr std::string_view kPlaceholder = "<!doctype html><div id=\"app\">stand-in</div>";

console::Tree ConsoleTree(bool built) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"placeholder/index.html", std::string(kPlaceholder)},
      {"keep.txt", "marker"},
  };
  if (built) {
    files.emplace_back("dist/index.html", std::string(kIndex));
    files.emplace_back("dist/assets/index-1a2b.js", "export {};\n");
  }
  return console::Tree::FromFiles(std::move(files));
}

// The console behind the table: browser navigations to client-side routes, pairing paths
// included, get the index page; nothing outside the chosen bundle can be reached.
TEST(RouteTableServerTest, BuiltConsoleBehindTheTable) {
  auto console = console::handler(ConsoleTree(true));
  ASSERT_TRUE(console.has_value());
  TestServer server(
      NewRouter(std::make_shared<FixedPinger>(Ok()), *console, {},
                {Stub("auth"), Stub("cli"), Stub("enroll"), nullptr, Stub("devices")}));
  const std::string index(kIndex), t404(kText404);
  struct Case {
    std::string method, target;
    Fields headers;
    int status;
    std::string want;  // the body, or the stand-in's name
  };
  const Case cases[] = {
      {"GET", "/devices/pending/ABCD-EFGH", kHTML, 200, index},
      {"GET", "/workspaces/w_1/devices", kHTML, 200, index},
      {"GET", "/devices/pending/ABCD-EFGH", kJSONAccept, 200, "devices"},
      {"GET", "/servers/n_abc", {}, 200, index},
      {"GET", "/cli-auth?code=ABCD", {}, 200, index},
      {"GET", "/assets/index-1a2b.js", {}, 200, "export {};\n"},
      {"GET", "/assets/unknown.js", {}, 404, t404},
      {"POST", "/servers", {}, 404, t404},
      {"GET", "/api/v1/unknown", kHTML, 404, std::string(kJSON404)},
      // Climbing out of the bundle, spelt in every way a path can carry it.
      {"GET", "/../keep.txt", {}, 404, t404},
      {"GET", "/%2e%2e/keep.txt", {}, 404, t404},
      {"GET", "/assets/..%2f..%2fkeep.txt", {}, 404, t404},
      {"GET", "/..%5ckeep.txt", {}, 404, t404},
      {"GET", "/keep.txt%00", {}, 404, t404},
      {"GET", "/../placeholder/", {}, 200, index},  // a client route, not the stand-in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = server.Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ServedBy(r), c.want);
  }

  Response head = server.Do("HEAD", "/settings");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(kIndex.size()));

  Response moved = server.Do("GET", "/index.html?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "./?x=1");

  Response part = server.Do("GET", "/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, index.substr(0, 5));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-4/" + std::to_string(kIndex.size()));
  EXPECT_EQ(part.headers.Get("Accept-Ranges"), "bytes");
}

TEST(RouteTableServerTest, PlaceholderBehindTheTable) {
  auto console = console::handler(ConsoleTree(false));
  ASSERT_TRUE(console.has_value());
  TestServer server(
      NewRouter(std::make_shared<FixedPinger>(Ok()), *console, {},
                {Stub("auth"), Stub("cli"), Stub("enroll"), nullptr, Stub("devices")}));
  Response page = server.Do("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPlaceholder);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The stand-in has no client-side routes: a navigation to a pairing path finds nothing.
  Response nav = server.Do("GET", "/devices/pending/ABCD-EFGH", kHTML);
  EXPECT_EQ(nav.status, 404);
  EXPECT_EQ(nav.body, kText404);
  EXPECT_EQ(server.Do("GET", "/servers").status, 404);
}

}  // namespace
}  // namespace brimoth::central
