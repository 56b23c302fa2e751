// The ticket endpoint over real sockets against PostgreSQL, and the storage adapter.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <latch>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/relay/testing/fakes.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::relay {
namespace {

using namespace std::chrono_literals;
using testing::HeaderAuth;

// Sends requests to the ticket handler through a test server with a real store behind it, on a
// clock that stands still until a test moves it. SetUp stores nodes in the states that the handler
// tells apart; a test then fills a Config and calls Serve, which must come before any Post.
// Expected errors are built as whole strings, so that bodies are compared byte for byte. The last
// test leaves HTTP out and calls the storage adapter directly, from two threads at the end.
const Time kNow = FromUnixSeconds(1767261630);  // 2026-01-01T10:00:30Z
const std::string kNode = "n_" + std::string(26, 'a');
// Both removed and expired an hour before `kNow`, to show which of the two reasons is answered.
const std::string kRemoved = "n_" + std::string(26, 'b');
// The key expires exactly at `kNow`, the first moment at which it no longer counts.
const std::string kExpiresNow = "n_" + std::string(26, 'c');
// The key expires one second after `kNow`, the near side of the same boundary.
const std::string kExpiresSoon = "n_" + std::string(26, 'd');
// Lives in workspace w_2, to which neither user belongs.
const std::string kForeign = "n_" + std::string(26, 'e');
const std::string kConsole = "https://console.test";

using net::testing::Response;

class TicketTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it is
    // asked for here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true)");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1'), "
        "('w_1', 'u_2')");
    // These become $1, $2 and $3 below: an hour ago, now, and in one second. The removed node uses
    // $1 for both its expiry and its removal.
    std::vector<db::Param> times = {db::Timestamp::At(kNow - 1h), db::Timestamp::At(kNow),
                                    db::Timestamp::At(kNow + 1s)};
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, key_expires_at, "
        "removed_at) VALUES "
        "('" +
            kNode +
            "', 'w_1', 'a', 'mh', '{}', NULL, NULL), "
            "('" +
            kRemoved +
            "', 'w_1', 'b', 'mh', '{}', $1, $1), "
            "('" +
            kExpiresNow +
            "', 'w_1', 'c', 'mh', '{}', $2, NULL), "
            "('" +
            kExpiresSoon +
            "', 'w_1', 'd', 'mh', '{}', $3, NULL), "
            "('" +
            kForeign + "', 'w_2', 'e', 'mh', '{}', NULL, NULL)",
        times);
  }
  void TearDown() override {
    // The server goes first because its handler calls the relay, and the relay goes before the
    // store that its repository uses.
    server_.reset();
    relay_.reset();
    StoreTest::TearDown();
  }

  // Callers wrap it in ASSERT_NO_FATAL_FAILURE: a relay that fails to start stops the test.
  void Serve(Config c) {
    // Replaces whatever repository and clock the test put in `c`; the authenticator and the origin
    // stay the test's choice.
    c.repository = NewStoreRepositoryAdapter(store::NewRelayRepository(store()));
    c.clock = &clock_;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(relay_, Relay::New(std::move(c)));
    net::ServerOptions o;
    // Every request reaches the handler whatever its method or path, so the 405 is the handler's
    // own. The lambda holds a share of the relay, which therefore lives at least as long as the
    // server's handler.
    o.handler = [r = relay_](net::ResponseWriter& w, net::Request& req) {
      r->HandleTicket(w, req);
    };
    server_ = std::make_unique<net::testing::TestServer>(std::move(o));
  }
  // The defaults make a request that passes the header and sign-in checks when the origin is
  // `kConsole`. An empty content type or user, or an origin of nullopt, leaves that header out
  // altogether rather than sending it empty.
  Response Post(std::string body, std::string user = "u_1",
                std::string contentType = "application/json",
                std::optional<std::string> origin = kConsole) {
    net::testing::Fields h;
    if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
    if (origin) h.emplace_back("Origin", *origin);
    if (!user.empty()) h.emplace_back("X-Test-User", user);
    return server_->Do("POST", "/relay/ticket", h, body);
  }
  // The id goes in unescaped, so it must hold no quote or backslash.
  static std::string Node(const std::string& id) { return R"({"node_id":")" + id + R"("})"; }
  // The body has no line end, as the JSON errors have none; the 405 check adds one itself.
  static std::string Err(std::string_view code, std::string_view key) {
    return std::string(R"({"error":{"code":")") + std::string(code) + R"(","msg_key":")" +
           std::string(key) + R"(","args":{}}})";
  }

  // Declared before the relay, which keeps its address, so it is destroyed after it.
  ManualClock clock_{kNow};
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<net::testing::TestServer> server_;
};

TEST_F(TicketTest, AnswersInOrderWithTheExactBodies) {
  Config c;
  c.authenticator = std::make_shared<HeaderAuth>();
  // Two slashes, to show that all of them are cut and not just one.
  c.ExpectedOrigin = kConsole + "//";
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(c)));

  auto get = server_->Do("GET", "/relay/ticket");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, Err("method_not_allowed", "http.method_not_allowed") + "\n");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.headers.Get("X-Content-Type-Options"), "nosniff");
  // An absent header reads as an empty string here: the 405 is written before no-store is set.
  EXPECT_EQ(get.headers.Get("Cache-Control"), "");

  struct Case {
    std::string name;
    Response got;
    int status;
    std::string body;
  };
  // The node id is complete early on, but the pad runs past 65536 bytes, so what the handler reads
  // stops inside an open string and the request is refused.
  std::string unended = R"({"node_id":")" + kNode + R"(", "pad":")" + std::string(70000, 'x');
  // Here the object ends well before the limit and only then come 70000 stray braces. It is
  // expected to succeed, since reading stops at the end of the value.
  std::string trailed = Node(kNode) + std::string(70000, '}');
  // The requests are sent while this list is built, so all have been answered before the first
  // check. Eleven of them get as far as the limiter, and the three good ones below make fourteen,
  // well under the 60 that a user has in a minute.
  const std::vector<Case> cases = {
      {"text/plain", Post(Node(kNode), "u_1", "text/plain"), 403, Err("forbidden", "auth.csrf")},
      {"no content type", Post(Node(kNode), "u_1", ""), 403, Err("forbidden", "auth.csrf")},
      {"bad media type", Post(Node(kNode), "u_1", "application/json; charset"), 403,
       Err("forbidden", "auth.csrf")},
      {"no origin", Post(Node(kNode), "u_1", "application/json", std::nullopt), 403,
       Err("forbidden", "auth.csrf")},
      {"origin with slash", Post(Node(kNode), "u_1", "application/json", kConsole + "/"), 403,
       Err("forbidden", "auth.csrf")},
      {"origin other case", Post(Node(kNode), "u_1", "application/json", "HTTPS://console.test"),
       403, Err("forbidden", "auth.csrf")},
      {"not signed in", Post(Node(kNode), ""), 401, Err("unauthenticated", "auth.unauthenticated")},
      {"empty node id", Post(R"({"node_id": ""})"), 400,
       Err("invalid_request", "err.invalid_request")},
      {"no node id", Post("{}"), 400, Err("invalid_request", "err.invalid_request")},
      {"node id not text", Post(R"({"node_id": 5})"), 400,
       Err("invalid_request", "err.invalid_request")},
      {"not an object", Post("[1]"), 400, Err("invalid_request", "err.invalid_request")},
      {"not ended in 64 KiB", Post(unended), 400, Err("invalid_request", "err.invalid_request")},
      {"device id", Post(Node("d_" + std::string(26, 'a'))), 400,
       Err("invalid_node_id", "err.invalid_node_id")},
      {"upper case", Post(Node("n_" + std::string(26, 'A'))), 400,
       Err("invalid_node_id", "err.invalid_node_id")},
      {"not the user's", Post(Node(kForeign)), 403, Err("forbidden", "err.forbidden")},
      {"unknown node", Post(Node("n_" + std::string(26, 'z'))), 403,
       Err("forbidden", "err.forbidden")},
      {"removed and expired", Post(Node(kRemoved)), 403, Err("node_removed", "err.node_removed")},
      {"expires now", Post(Node(kExpiresNow)), 403, Err("key_expired", "err.key_expired")},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(c2.got.status, c2.status) << c2.name;
    EXPECT_EQ(c2.got.body, c2.body) << c2.name;
    EXPECT_EQ(c2.got.headers.Get("Content-Type"), "application/json") << c2.name;
    EXPECT_EQ(c2.got.headers.Get("Cache-Control"), "no-store") << c2.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM relay_tickets"), 0) << "no ticket unless all passed";

  // The accepted side of the boundaries above: a key with one second left, a media type in mixed
  // case with a parameter, and a body with a long tail.
  for (const auto& [name, ans] : std::vector<std::pair<std::string, Response>>{
           {"expires in a second", Post(Node(kExpiresSoon))},
           {"charset", Post(Node(kNode), "u_1", "Application/JSON; charset=utf-8")},
           {"value then more than 64 KiB", Post(trailed)},
       }) {
    EXPECT_EQ(ans.status, 200) << name << ": " << ans.body;
  }
}

TEST_F(TicketTest, IssuedTicketIsStoredOnlyAsTheHashOfItsText) {
  Config c;
  c.authenticator = std::make_shared<HeaderAuth>();
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(c)));  // no console URL: no Origin test
  // One request from an unrelated origin and one with none: both must pass when no origin is
  // configured.
  auto a = Post(Node(kNode), "u_1", "application/json", "https://anything.test");
  auto b = Post(Node(kNode), "u_1", "application/json", std::nullopt);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  ASSERT_FALSE(a.body.empty());
  // A success ends with a line end, unlike the JSON errors.
  EXPECT_EQ(a.body.back(), '\n');
  EXPECT_EQ(a.body.find(' '), std::string::npos);
  auto v = boost::json::parse(a.body).as_object();
  ASSERT_EQ(v.size(), 3u);
  // The parsed object keeps its members in the order of the text, so walking it checks the order
  // in which they were sent.
  auto it = v.begin();
  EXPECT_EQ(it++->key(), "ticket");
  EXPECT_EQ(it++->key(), "relay_url");
  EXPECT_EQ(it->key(), "sid");
  std::string ticket(v["ticket"].as_string());
  std::string sid(v["sid"].as_string());
  // Unpadded base64 carries 6 bits a character: 32 bytes are 256 bits and need 43 characters, 16
  // bytes are 128 bits and need 22.
  EXPECT_EQ(ticket.size(), 43u);
  EXPECT_EQ(sid.size(), 22u);
  EXPECT_EQ(v["relay_url"].as_string(), kDefaultRelayURL);
  // The same user and node asked twice, so a session id derived from them would repeat.
  EXPECT_NE(boost::json::parse(b.body).at("sid").as_string(), sid.c_str());

  // Hashes the 43 characters as sent, not the 32 bytes they decode to; whoever looks a ticket up
  // must do the same.
  auto digest = crypto::Sha256(ticket);
  std::string hashHex = enc::Hex(Bytes(digest.begin(), digest.end()));
  auto rawSid = enc::DecodeBase64URL(sid);
  ASSERT_TRUE(rawSid.has_value()) << sid;
  std::string sidHex = enc::Hex(*rawSid);
  // Both requests stored a row, but only the first one's matches this hash and session id. The
  // expiry is 10:00:30 plus 60 seconds.
  EXPECT_EQ(Count("SELECT count(*) FROM relay_tickets WHERE ticket_hash = decode('" + hashHex +
                  "', 'hex') AND sid = decode('" + sidHex +
                  "', 'hex') AND user_id = 'u_1' AND "
                  "node_id = '" +
                  kNode +
                  "' AND used_at IS NULL AND "
                  "expires_at = '2026-01-01T10:01:30Z'"),
            1);
}

TEST_F(TicketTest, EveryRequestReachingTheRateStepSpendsOne) {
  Config c;
  c.authenticator = std::make_shared<HeaderAuth>();
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(c)));
  // An empty object fails only after the limiter, so these sixty spend the whole budget of the
  // minute without issuing a ticket.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Post("{}", "u_2").status, 400) << i;
  auto limited = Post(Node(kNode), "u_2");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, Err("rate_limited", "err.rate_limited"));
  EXPECT_EQ(limited.headers.Get("Retry-After"), "");
  EXPECT_EQ(Post(Node(kNode), "u_1").status, 200) << "another user has a budget of its own";
  // Budgets follow clock minutes, not the time since the first request, so 30 seconds are enough
  // to get a full one back.
  clock_.Advance(30s);  // 10:01:00, a new clock minute
  EXPECT_EQ(Post(Node(kNode), "u_2").status, 200);
}

TEST_F(TicketTest, WithoutTheIdentityServiceEveryTicketIs401) {
  Config c;
  // An authenticator is set but has no service behind it, so the 401 comes from a failed
  // Authenticate and not from the handler's null test.
  c.authenticator = std::make_shared<AuthAdapter>();
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(c)));
  auto a = Post(Node(kNode));
  EXPECT_EQ(a.status, 401);
  // The 401 does not tell why, so the adapter is called directly to see its error.
  AuthAdapter none;
  net::Request r;
  net::RecordingWriter w;
  auto got = none.Authenticate(r, w);
  ASSERT_THAT(got, ErrorIs(ErrAuthNotConfigured));
  EXPECT_THAT(got, ErrorMessage("relay: auth is not configured"));
}

TEST_F(TicketTest, AdapterTranslatesAndOneOfTwoParallelConsumesWins) {
  StoreRepositoryAdapter a(store::NewRelayRepository(store()));
  auto member = a.CheckUserNodeMembership(bg_, "u_1", kForeign);
  ASSERT_THAT(member, ErrorIs(ErrNotMember));
  auto removed = a.CheckUserNodeMembership(bg_, "u_1", kRemoved);
  // The adapter reports a removed node as a membership with `RemovedAt` set, not as an error;
  // refusing it is left to the handler.
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->RemovedAt.has_value());
  auto node = a.GetNode(bg_, kNode);
  ASSERT_TRUE(node);
  // The row was inserted without a version and with a NULL expiry: the first reads as empty text,
  // the second as no value.
  EXPECT_EQ(node->Version, "");
  EXPECT_FALSE(node->KeyExpiresAt.has_value());
  auto missing = a.GetNode(bg_, "n_" + std::string(26, 'q'));
  ASSERT_THAT(missing, ErrorIs(ErrNodeNotFound));

  auto digest = crypto::Sha256("t");
  Bytes hash(digest.begin(), digest.end());
  ASSERT_TRUE(a.CreateTicket(bg_, hash, "u_1", kNode, Bytes(16, 1), kNow + 60s));
  std::atomic<int> won{0}, refused{0};
  // Holds each thread until both have arrived, so that the two consumes overlap as closely as
  // possible.
  std::latch start(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      // Both pass the same time, a minute before the expiry, so the loser can be refused only
      // because the ticket is already used.
      auto t = a.ConsumeTicket(Context::Background(), hash, kNow);
      if (t) {
        ++won;
        EXPECT_TRUE(t->UsedAt.has_value());
        EXPECT_EQ(t->SID, Bytes(16, 1));
      } else if (t.error().Is(ErrTicketInvalid)) {
        ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  // An error of another kind counts in neither number, so one and one also shows that the loser
  // got the proper refusal.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 1);
}

}  // namespace
}  // namespace brimoth::relay
