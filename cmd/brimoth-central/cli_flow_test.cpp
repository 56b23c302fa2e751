// The PC client's sign-in against the whole server as start-up builds it: route table, identity
// service with a real web session, CLI sign-in service, mail outbox, over sockets on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "cmd/brimoth-central/startup.hpp"
#include "cmd/brimoth-central/testing/env.hpp"
#include "src/base/crypto.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/central/usercode/usercode.hpp"
#include "src/net/testing/http.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::central {
namespace {

using net::testing::Fields;
using net::testing::Response;
using net::testing::RoundTrip;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kConsole = "https://console.example.com";

std::string S(const Response& r, std::string_view k) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return "";
  auto it = v.as_object().find(k);
  return it != v.as_object().end() && it->value().is_string() ? std::string(it->value().as_string())
                                                              : "";
}

class CLIFlowTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    dir_ =
        std::filesystem::temp_directory_path() / ("brimoth-cli-flow-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "db-url") << url() << "\n";
    std::ofstream(dir_ / "key") << kKey << "\n";
    ::chmod((dir_ / "db-url").c_str(), 0600);
    ::chmod((dir_ / "key").c_str(), 0600);
  }
  void TearDown() override {
    if (server_.joinable()) Stop();  // a test that stopped short
    std::filesystem::remove_all(dir_);
    StoreTest::TearDown();
  }

  // A stored web session of `user`; its cookie as the identity service seals it.
  std::string SessionCookie(const std::string& user) {
    Bytes id = crypto::RandomBytes(32);
    crypto::Digest hash = crypto::Sha256(id);
    store::AuthRepository repo(store());
    Time now = SystemClock().Now();
    EXPECT_TRUE(repo.CreateSession(bg_, auth::Session{Bytes(hash.begin(), hash.end()), user, now,
                                                      now + std::chrono::hours(1)}));
    crypto::Digest mac = crypto::HmacSha256(AsBytes(kKey), id);
    return std::string(auth::kSessionCookie) + "=" + sig::Encode(id) + "." +
           sig::Encode(BytesView(mac.data(), mac.size()));
  }

  // Runs the whole server on a free loopback port, reading the database URL file and the
  // settings of `env`; Stop ends it.
  std::uint16_t Serve(testing::Env env) {
    env["BRIMOTH_CENTRAL_DB_URL_FILE"] = (dir_ / "db-url").string();
    auto listener = net::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    if (!listener) return 0;
    const std::uint16_t port = listener->Port();
    startOptions options;
    options.listener = std::move(*listener);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    result_ = Fail(Error::New("not returned"));
    server_ = std::thread(
        [this, ctx = ctx, env = std::move(env), options = std::move(options)]() mutable {
          result_ = start(ctx, nullptr, testing::LookupOf(std::move(env)), std::move(options));
        });
    return port;
  }
  void Stop() {
    cancel_();
    server_.join();
    EXPECT_THAT(result_, IsOk());
  }

  std::filesystem::path dir_;
  std::function<void()> cancel_;
  std::thread server_;
  Status result_;
};

TEST_F(CLIFlowTest, SignInReadAndLogOutThroughTheWholeServer) {
  Sql("INSERT INTO users (id, email, email_verified, locale) VALUES "
      "('u_1', 'a@example.com', true, 'en')");
  Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'Personal')");
  Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1')");
  Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES "
      "('n_1', 'w_1', 'web', 'mh', '{\"cpu\": 1.10}')");
  const std::string cookie = SessionCookie("u_1");

  const std::uint16_t port = Serve({{"BRIMOTH_CENTRAL_SESSION_KEY_FILE", (dir_ / "key").string()},
                                    {"BRIMOTH_CENTRAL_PUBLIC_CONSOLE", std::string(kConsole)}});
  ASSERT_NE(port, 0);
  auto Do = [&](std::string_view method, std::string_view target, const Fields& headers = {},
                std::string_view body = {}) {
    return RoundTrip(port, net::testing::Request(method, target, headers, body));
  };

  Response a = Do("POST", "/api/v1/cli/authorize", {{"X-Forwarded-For", "203.0.113.7"}},
                  R"({"os":"linux","hostname":"devbox"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = S(a, "cli_req_id"), secret = S(a, "poll_secret"), code = S(a, "user_code");
  const std::string poll = R"({"cli_req_id":")" + id + R"(","poll_secret":")" + secret + R"("})";
  // The bare route keys its poll limit by the client address, the "/api/v1" one by the id in
  // the body, so this poll does not hold back the one after the approval.
  EXPECT_EQ(S(Do("POST", "/cli/poll", {}, poll), "status"), "pending");

  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  Response l = Do("GET", "/api/v1/cli/lookup?code=+" + typed.substr(0, 4) + "+" + typed.substr(5));
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(S(l, "cli_req_id"), id);

  const Fields console = {{"Origin", std::string(kConsole)}, {"Cookie", cookie}};
  Response ap = Do("POST", "/api/v1/cli/" + id + "/approve", console);
  ASSERT_EQ(ap.status, 200) << ap.body;
  // The mail waits for the token it announces.
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE template = 'cli_token_created'"), 0);

  Response p = Do("POST", "/api/v1/cli/poll", {}, poll);
  ASSERT_EQ(S(p, "status"), "approved") << p.body;
  const std::string token = S(p, "token");
  EXPECT_TRUE(token.starts_with(usercode::TokenPrefix));
  // The mail is queued with exactly these parameters (the database renders its own order).
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE to_email = 'a@example.com' AND "
                  "template = 'cli_token_created' AND locale = 'en' AND status = 'queued' AND "
                  "params = jsonb_build_object('client_ip', '203.0.113.7', 'location', '', "
                  "'target_name', 'devbox (linux)', 'occurred_at', params->>'occurred_at') AND "
                  "params->>'occurred_at' ~ '^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC$' "
                  "AND id ~ '^m_[0-9a-f]{24}$'"),
            1);
  Response soon = Do("POST", "/api/v1/cli/poll", {}, poll);
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(S(soon, "status"), "");

  const Fields bearer = {{"Authorization", "Bearer " + token}};
  Response me = Do("GET", "/api/v1/me", bearer);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(S(me, "id"), "u_1");
  EXPECT_NE(me.body.find(R"("identities":null)"), std::string::npos) << me.body;
  // Without the token the identity service answers the same path.
  Response web_me = Do("GET", "/api/v1/me", {{"Cookie", cookie}});
  EXPECT_EQ(web_me.status, 200);
  EXPECT_NE(web_me.body.find(R"("identities":[])"), std::string::npos) << web_me.body;

  Response ws = Do("GET", "/api/v1/workspaces/w_1", bearer);
  EXPECT_EQ(ws.status, 200) << ws.body;
  Response nodes = Do("GET", "/api/v1/workspaces/w_1/nodes", bearer);
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_NE(nodes.body.find(R"("info":{"cpu":1.10})"), std::string::npos) << nodes.body;
  EXPECT_EQ(Do("GET", "/api/v1/version", bearer).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/workspaces/w_1/trust", bearer).status, 401);

  EXPECT_EQ(Do("POST", "/api/v1/cli/logout", bearer).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/me", bearer).status, 401);
  Stop();
}

// Behind a trusted proxy every forwarded client has its own hourly count of ten authorizations
// and its own recorded address; without the setting the proxy is one client for all of them.
TEST_F(CLIFlowTest, AuthorizeCountsEachClientBehindATrustedProxy) {
  struct Case {
    const char* name;
    std::string proxies;   // BRIMOTH_CENTRAL_TRUSTED_PROXIES
    int eleventh;          // the status of the eleventh client's authorization
    const char* recorded;  // the address the first request recorded
  };
  const Case cases[] = {
      {"trusted loopback", "10.0.0.0/8, 127.0.0.1", 200, "203.0.113.1"},
      {"no trusted proxy", "", 429, "198.51.100.66"},  // as written first, believed as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM cli_requests");
    const std::uint16_t port = Serve({{"BRIMOTH_CENTRAL_TRUSTED_PROXIES", c.proxies}});
    ASSERT_NE(port, 0);
    auto authorize = [&](const std::string& forwarded) {
      return RoundTrip(port, net::testing::Request("POST", "/cli/authorize",
                                                   {{"X-Forwarded-For", forwarded}},
                                                   R"({"os":"linux","hostname":"devbox"})"))
          .status;
    };
    // The client wrote the left entry itself; the proxy appended the address it saw.
    ASSERT_EQ(authorize("198.51.100.66, 203.0.113.1"), 200);
    EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE client_ip = '" +
                    std::string(c.recorded) + "'"),
              1);
    for (int i = 2; i <= 10; ++i) {
      ASSERT_EQ(authorize(fmt::format("203.0.113.{}", i)), 200) << i;
    }
    EXPECT_EQ(authorize("203.0.113.11"), c.eleventh);
    if (c.eleventh == 200) {
      // Spoofed left entries do not make a client new: ten more from one client, then refused.
      for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(authorize(fmt::format("198.51.100.{}, 203.0.113.1", i)), 200) << i;
      }
      EXPECT_EQ(authorize("198.51.100.200, 203.0.113.1"), 429);
      // IPv6 clients count by their /64.
      for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(authorize(fmt::format("2001:db8:1:2::{:x}", i)), 200) << i;
      }
      EXPECT_EQ(authorize("2001:db8:1:2::ff"), 429);
      EXPECT_EQ(authorize("2001:db8:1:3::1"), 200);
    }
    Stop();
  }
}

}  // namespace
}  // namespace brimoth::central
