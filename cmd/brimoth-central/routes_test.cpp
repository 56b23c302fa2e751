#include "cmd/brimoth-central/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brimoth::central {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kJSON404 =
    R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})";
constexpr std::string_view kText404 = "404 page not found\n";

// A stand-in service: answers 200 with its own name, so a test sees who served a request.
net::Handler Stub(std::string name) {
  return [name](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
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

class StubPinger : public Pinger {
 public:
  explicit StubPinger(Status result) : result_(std::move(result)) {}
  Status Ping(const Context& ctx) override {
    deadline_ = ctx.Deadline();
    return result_;
  }
  std::optional<SteadyTime> deadline_;

 private:
  Status result_;
};

enum class Config { kFull, kNoAuth, kNoConsole, kAuthOnly };

// The service sets start-up can produce: the pairing service needs the identity service, and
// a build may or may not have a console handler.
net::Handler MakeRouter(Config config) {
  auto pinger = std::make_shared<StubPinger>(Ok());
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
  return nullptr;
}

net::RecordingWriter Serve(const net::Handler& h, std::string method, std::string path,
                           const Fields& headers = {}) {
  net::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.target = path;
  for (const auto& [k, v] : headers) r.headers.Add(k, v);
  net::RecordingWriter w;
  h(w, r);
  return w;
}

struct RouteCase {
  Config config;
  std::string method;
  std::string path;
  Fields headers;
  int status;
  std::string body;  // the serving stand-in's name, or the exact answer
};

const Fields kHTML = {{"Accept", "text/html,application/xhtml+xml"}};
const Fields kJSONAccept = {{"Accept", "application/json"}};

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

TEST(RouteTableTest, WhoServesWhat) {
  using C = Config;
  const std::string j404(kJSON404), t404(kText404);
  const RouteCase cases[] = {
      {C::kFull, "GET", "/healthz", {}, 200, R"({"status":"ok"})"},
      {C::kFull, "GET", "/api/v1/healthz", {}, 404, j404},
      {C::kFull, "GET", "/healthz/x", {}, 200, "console"},
      // The JSON 404 is for "/api/" exactly.
      {C::kFull, "GET", "/api/v1/unknown", {}, 404, j404},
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
      {C::kFull, "GET", "/me", {{"Authorization", "Bearer "}}, 200, "cli"},
      {C::kFull, "GET", "/me", {{"Authorization", "Bearer tok"}}, 200, "cli"},
      {C::kFull, "PATCH", "/api/v1/me", {{"Authorization", "Bearer tok"}}, 200, "cli"},
      {C::kFull,
       "GET",
       "/me",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer t"}},
       200,
       "auth"},
      {C::kFull, "GET", "/api/v1/workspaces/w_1", {}, 200, "auth"},
      {C::kFull, "GET", "/workspaces/w_1/nodes", {{"Authorization", "Bearer t"}}, 200, "cli"},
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
  std::map<Config, net::Handler> routers;
  for (Config c : {C::kFull, C::kNoAuth, C::kNoConsole, C::kAuthOnly}) routers[c] = MakeRouter(c);
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.config) + ": " + c.method + " " + c.path);
    auto w = Serve(routers[c.config], c.method, c.path, c.headers);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (c.body == j404) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.body == t404) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouteTableTest, MethodRules) {
  struct Case {
    std::string method, path;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"HEAD", "/healthz", "GET"},       {"POST", "/healthz", "GET"},
      {"DELETE", "/healthz", "GET"},     {"FOO", "/healthz", std::nullopt},
      {"FOO", "/me", std::nullopt},      {"FOO", "/api/v1/unknown", std::nullopt},
      {"FOO", "/servers", std::nullopt}, {"get", "/healthz", std::nullopt},
  };
  auto router = MakeRouter(Config::kFull);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = Serve(router, c.method, c.path);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.body(), "");
    if (c.allow) {
      EXPECT_EQ(w.headers().Get("Allow"), *c.allow);
    } else {
      EXPECT_FALSE(w.headers().Has("Allow"));
    }
  }
  // Every known method reaches a service, which decides itself.
  for (const char* m : {"CONNECT", "OPTIONS", "PUT", "QUERY", "TRACE"}) {
    EXPECT_EQ(Serve(router, m, "/enroll").body(), "enroll") << m;
  }
}

// Collects log lines; the logger may call from any thread.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return Logger::ToSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
};

TEST(HealthzTest, Answers) {
  const Error down = Error::New("store: database pool is closed or uninitialized");
  struct Case {
    const char* name;
    std::shared_ptr<StubPinger> pinger;
    int status;
    std::string body;
    std::string log;  // a fragment of the one log line, or "" for none
  };
  const Case cases[] = {
      {"up", std::make_shared<StubPinger>(Ok()), 200, R"({"status":"ok"})", ""},
      {"ping fails", std::make_shared<StubPinger>(Fail(down)), 503, R"({"status":"unavailable"})",
       R"("level":"ERROR","msg":"healthz check failed: database ping error","err":"store: database pool is closed or uninitialized")"},
      {"no pinger", nullptr, 503, R"({"status":"unavailable"})",
       R"("msg":"healthz check failed: database pinger is nil")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    auto h = HealthzHandler(c.pinger, sink.logger());
    auto before = std::chrono::steady_clock::now();
    auto w = Serve(h, "GET", "/healthz");
    auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    if (c.log.empty()) {
      EXPECT_TRUE(sink.lines.empty());
    } else {
      ASSERT_EQ(sink.lines.size(), 1u);
      EXPECT_NE(sink.lines[0].find(c.log), std::string::npos) << sink.lines[0];
    }
    if (c.pinger) {
      // The ping is bounded by 3 s from the start of the request.
      ASSERT_TRUE(c.pinger->deadline_.has_value());
      EXPECT_GE(*c.pinger->deadline_, before + std::chrono::seconds(3));
      EXPECT_LE(*c.pinger->deadline_, after + std::chrono::seconds(3));
    }
  }
  EXPECT_EQ(std::string_view(R"({"status":"ok"})").size(), 15u);
  EXPECT_EQ(std::string_view(R"({"status":"unavailable"})").size(), 24u);
}

// A ping that never answers on its own ends with the request's context.
TEST(HealthzTest, PingEndsWithTheRequest) {
  struct Hanging : Pinger {
    Status Ping(const Context& ctx) override {
      ctx.Wait();
      return ctx.Err();
    }
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  net::Request r;
  r.method = "GET";
  r.path = "/healthz";
  r.ctx = ctx;
  net::RecordingWriter w;
  HealthzHandler(std::make_shared<Hanging>(), {})(w, r);
  EXPECT_EQ(w.Status(), 503);
}

}  // namespace
}  // namespace brimoth::central
