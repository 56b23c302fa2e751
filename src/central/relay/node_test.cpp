// Node control connections against PostgreSQL and a node of another make (Debian's
// python3-websockets, python3-cbor2 and python3-cryptography).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/relay/testing/fakes.hpp"
#include "src/central/relay/testing/peer.hpp"
#include "src/central/relay/testing/server.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/release_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/central/suspend/suspend.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"
#include "src/net/testing/ws_client.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {
namespace {
namespace node_test {

using namespace std::chrono_literals;
using testing::HeaderAuth;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_01RELAYNODEWORKSPACE000000";
const Time T0 = FromUnixSeconds(1'767'261'600);  // 2026-01-01T10:00:00Z
// Every trust push's limit here: seconds more than a node that reads needs for a 6 MB push on a
// loaded machine, and still the end of a node that never reads.
constexpr std::chrono::seconds kPushLimit{25};

// Keys by number: the Python node derives the same key from the number.
enum : std::uint32_t {
  kRoot = 1,
  kRecovery = 2,
  kNode = 10,
  kOther = 11,
  kRemovedInChain = 12,
  kNotInChain = 13,
  kNoRow = 15,
  kRemovedRow = 16,
  kExpiresNow = 17,
};
// Kept for the whole run: signers hold their keys by reference.
const TestKey& Key(std::uint32_t n) {
  static std::mutex mu;
  static std::map<std::uint32_t, TestKey> keys;
  std::lock_guard lk(mu);
  return keys.try_emplace(n, TestKey::FromNumber(n)).first->second;
}

// The Python node: one command a line in, one JSON object a line out, read within two minutes
// (a bound against a hung peer, never a measure).
using Peer = relay::testing::Peer;
constexpr std::chrono::seconds kPeerWait = std::chrono::minutes(2);

// The hooks' propagation into the relay, as start-up wires it.
class RelayPropagator final : public api::Propagator {
 public:
  explicit RelayPropagator(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}
  Status UpdateHead(const Context& ctx, std::string_view workspace_id, std::string_view head,
                    std::int64_t seq) override {
    return relay_->UpdateHead(ctx, workspace_id, head, seq);
  }

 private:
  std::shared_ptr<Relay> relay_;
};

// The watcher's view of storage and its hand on the relay, as start-up wires them.
class AdminSource final : public suspend::Source {
 public:
  explicit AdminSource(const store::Store* st) : repo_(st) {}
  Result<std::vector<std::string>> SuspendedWorkspaces(const Context& ctx) override {
    return repo_.SuspendedWorkspaces(ctx);
  }

 private:
  store::WorkspaceAdminRepository repo_;
};
class RelayEnforcer final : public suspend::Enforcer {
 public:
  explicit RelayEnforcer(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}
  Status CloseWorkspaceSessions(const Context& ctx, std::string_view ws) override {
    return relay_->CloseWorkspaceSessions(ctx, ws);
  }

 private:
  std::shared_ptr<Relay> relay_;
};

// What a browser read next: "relay_err:<code>:<msg>", "closed:<code>:<reason>", or else "other".
std::string Seen(net::testing::WsClient& c) {
  auto f = c.Read();
  if (!f) {
    if (!f.error().Is(net::testing::ErrPeerClosed)) return "error:" + f.error().Message();
    return "closed:" + std::to_string(c.CloseCode()) + ":" + c.CloseReason();
  }
  if (f->data.empty() || f->data[0] != static_cast<char>(wire::FrameType::RELAY_ERR)) {
    return "other";
  }
  auto e = wire::DecodeRelayErrorPayload(AsBytes(f->data).subspan(1));
  return e ? "relay_err:" + e->code + ":" + e->msg : "other";
}

bool HavePeerModules() {
  return std::system(
             "/usr/bin/python3 -c 'import websockets, cbor2, cryptography' "
             ">/dev/null 2>&1") == 0;
}

class NodeTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    if (!HavePeerModules()) {
      if (std::getenv("CI") != nullptr) FAIL() << "the Python node's modules are missing";
      GTEST_SKIP() << "python3-websockets, python3-cbor2 or python3-cryptography missing";
    }
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + std::string(kWS) + "', 'a')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
        "', 'u_1')");
    for (auto n : {kNode, kOther, kRemovedInChain, kNotInChain}) Row(n);
    Row(kRemovedRow, "removed_at = now()");
    Row(kExpiresNow, "key_expires_at = '2026-01-01T11:00:00Z'");
    auth_.emplace(store());
    const auto root = AsDevice(Key(kRoot));
    Append(b_.Genesis(Key(kRoot), Key(kRecovery)), true);
    for (auto n : {kNode, kOther, kRemovedInChain, kRemovedRow, kExpiresNow}) {
      Append(b_.AddNode(root, Key(n)));
    }
    Append(b_.RemoveNode(root, Key(kRemovedInChain).NodeID()));

    Config c;
    c.repository = NewStoreRepositoryAdapter(store::NewRelayRepository(store()));
    c.clock = &clock_;
    c.ExpectedOrigin = "https://console.test:8443/";
    c.authenticator = std::make_shared<HeaderAuth>();
    server_.Start(
        std::move(c),
        [](Relay& r, net::ResponseWriter& w, net::Request& req) {
          if (req.path == "/relay/ticket") return r.HandleTicket(w, req);
          if (req.path == "/v1/session") return r.HandleSessionWebSocket(w, req);
          r.HandleNodeWebSocket(w, req);
        },
        [](Relay::State::nodeTimers& t) {
          // Short for the silent node's case, and still seconds more than a node on a loaded
          // machine takes to answer the challenge.
          t.authRead = 5s;
          t.pushLimit = kPushLimit;
        },
        server_options_);
    relay_ = server_.relay;
    port_ = server_.port;
  }
  void TearDown() override {
    relay_.reset();
    server_.Stop();
    StoreTest::TearDown();
  }
  void Row(std::uint32_t n, std::string set = "") {
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        Key(n).NodeID() + "', '" + std::string(kWS) + "', 'n', 'mh', '{}')");
    if (!set.empty()) Sql("UPDATE nodes SET " + set + " WHERE node_id = '" + Key(n).NodeID() + "'");
  }
  void Append(const std::string& entry, bool genesis = false) {
    auto r = auth_->AppendTrustEntry(bg_, kWS, "u_1", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
  }
  std::unique_ptr<Peer> Node(std::uint32_t n, std::string mode) {
    return std::make_unique<Peer>(std::vector<std::string>{
        "/usr/bin/python3", BRIMOTH_RELAY_TESTDATA "/node_peer.py", std::to_string(port_),
        n == kNoRow ? Key(n).NodeID() : Key(n).NodeID(), std::to_string(n), std::move(mode)});
  }

  net::testing::Response Ticket(std::uint32_t n) {
    return net::testing::RoundTrip(
        port_, net::testing::Request("POST", "/relay/ticket",
                                     {{"Content-Type", "application/json"},
                                      {"Origin", "https://console.test:8443"},
                                      {"X-Test-User", "u_1"}},
                                     R"({"node_id":")" + Key(n).NodeID() + R"("})"));
  }

  // A browser on the session socket with a ticket of the endpoint's answer.
  std::unique_ptr<net::testing::WsClient> Browser(const net::testing::Response& ticket) {
    boost::system::error_code ec;
    auto answer = boost::json::parse(ticket.body, ec);
    EXPECT_FALSE(ec) << ticket.body;
    if (ec) return nullptr;
    net::testing::WsClientOptions o;
    o.subprotocols = {std::string(kSessionSubprotocol)};
    auto c = net::testing::WsClient::Connect(
        port_, "/v1/session?ticket=" + std::string(answer.at("ticket").as_string()), o);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  net::ServerOptions server_options_;  // set before SetUp runs
  ManualClock clock_{T0 + 1h};
  ChainBuilder b_{std::string(kWS), T0};
  std::optional<store::AuthRepository> auth_;
  testing::RelayServer server_;
  std::shared_ptr<Relay> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(NodeTest, HandshakeRefusalsAsTheNodeSeesThem) {
  struct Case {
    std::uint32_t key;
    std::string mode, result;
  };
  const std::vector<Case> cases = {
      {kNode, "ts+120000", "auth_ok"},
      {kNode, "ts-120000", "auth_ok"},
      {kNode, "ts+120001", "auth_fail:clock"},
      {kNode, "ts-120001", "auth_fail:clock"},
      {kNoRow, "ok", "auth_fail:unknown_node"},
      {kNotInChain, "ok", "auth_fail:unknown_node"},
      {kRemovedRow, "ok", "auth_fail:removed"},
      {kRemovedInChain, "ok", "auth_fail:removed"},
      {kExpiresNow, "ok", "auth_fail:key_expired"},
      {kOther, "badsig", "auth_fail:unknown_node"},
      {kOther, "nonce", "closed:1000:disconnect"},
      {kOther, "silent", "closed:1000:disconnect"},
  };
  for (const auto& c : cases) {
    auto peer = Node(c.key, c.mode);
    auto out = peer->Next(kPeerWait);
    ASSERT_TRUE(out.is_object()) << c.mode << ": " << boost::json::serialize(out);
    EXPECT_EQ(out.at("result").as_string(), c.result) << c.key << " " << c.mode;
    EXPECT_EQ(out.at("subprotocol").as_string(), kNodeSubprotocol);
    if (c.result.starts_with("auth_fail")) {
      EXPECT_EQ(out.at("closed").as_string(), "1000:disconnect") << c.mode;
    }
    if (c.result == "auth_ok") peer->SayLine("done");
  }
}

TEST_F(NodeTest, AuthenticatedNodeGetsItsChainReportsStatusAndFetches) {
  auto peer = Node(kNode, "ok");
  auto out = peer->Next(kPeerWait);
  ASSERT_TRUE(out.is_object()) << boost::json::serialize(out);
  ASSERT_EQ(out.at("result").as_string(), "auth_ok");
  EXPECT_EQ(out.at("trust_head").as_string(), b_.Head());
  EXPECT_EQ(boost::json::serialize(out.at("central_addrs")), R"(["console.test:8443"])");
  EXPECT_EQ(boost::json::serialize(out.at("pushed")), "[]") << "nothing is newer than the replay";
  const auto total = b_.Entries().size();
  EXPECT_EQ(boost::json::serialize(out.at("from_1")), "[" + std::to_string(total - 1) + "]");
  EXPECT_EQ(boost::json::serialize(out.at("beyond")), "[0]");
  EXPECT_EQ(boost::json::serialize(out.at("unknown_sid")),
            R"(["session_closed","not_found",true])");
  EXPECT_TRUE(relay_->IsNodeConnected(Key(kNode).NodeID()));
  EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + Key(kNode).NodeID() +
                  "' AND version = '9.9.9' AND last_status = '{\"version\":\"9.9.9\","
                  "\"clock_skew_ms\":-7,\"restricted\":true,\"forked\":false}'::jsonb AND "
                  "last_seen_at IS NOT NULL"),
            1);

  // An append through the store, then the hook's UpdateHead: the node gets exactly that entry.
  Append(b_.SetApprover(AsDevice(Key(kRoot)), Key(kNode).NodeID(), true));
  peer->SayLine("expect-push");
  EXPECT_TRUE(relay_->UpdateHead(bg_, kWS, b_.Head(), b_.NextSeq() - 1));
  auto pushed = peer->Next(kPeerWait);
  EXPECT_EQ(boost::json::serialize(pushed),
            R"({"pushed_after_append":[1],"seqs":[)" + std::to_string(b_.NextSeq() - 1) + "]}");
  EXPECT_TRUE(relay_->UpdateHead(bg_, "w_none", "", 0)) << "no node of that workspace";
}

TEST_F(NodeTest, PushAfterAnAppendAbortsAStalledNodeAndReachesTheOther) {
  auto reading = Node(kNode, "ok");
  auto ready = reading->Next(kPeerWait);
  ASSERT_TRUE(ready.is_object()) << boost::json::serialize(ready);
  ASSERT_EQ(ready.at("result").as_string(), "auth_ok");
  auto stalled = Node(kOther, "stall");
  auto stalled_ready = stalled->Next(kPeerWait);
  ASSERT_TRUE(stalled_ready.is_object()) << boost::json::serialize(stalled_ready);
  ASSERT_EQ(stalled_ready.at("result").as_string(), "auth_ok");

  const std::string entry = b_.SetApprover(AsDevice(Key(kRoot)), Key(kNode).NodeID(), true);
  Append(entry);
  const std::int64_t seq = b_.NextSeq() - 1;
  // Behind the entry, a backlog no socket buffer holds (6 MB), so the stalled node's push
  // blocks until its deadline. The rows are written behind the store's back: the push relays
  // stored texts without replaying them.
  constexpr int kBacklog = 100;
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) SELECT '" +
      std::string(kWS) +
      "', g, sha256(g::text::bytea), jsonb_build_object('seq', g, 'pad', repeat('x', 60000)), "
      "'pad' FROM generate_series(" +
      std::to_string(seq + 1) + ", " + std::to_string(seq + kBacklog) + ") g");

  LogCapture log;
  const auto hooks =
      api::NewTrustHooks(std::make_shared<RelayPropagator>(relay_), nullptr, log.logger());
  reading->SayLine("expect-push " + std::to_string(kBacklog + 1));
  hooks.AfterAppend(bg_, kWS, b_.Head(), seq, entry);

  // The failed push aborted the stalled node; its connection unregisters once the abort
  // reaches its serving loop. The hooks wait for the pushes no longer than a little past the
  // limit; this wait allows the whole limit again, a bound against a hung relay, not a measure.
  const auto until = std::chrono::steady_clock::now() + kPushLimit + 20s;
  while (relay_->IsNodeConnected(Key(kOther).NodeID()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(relay_->IsNodeConnected(Key(kOther).NodeID()));
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("trust head propagation failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("error_kind"), std::string::npos) << logged;

  // The reading node got the whole push (and then ends its run).
  auto pushed = reading->Next(kPeerWait);
  ASSERT_TRUE(pushed.is_object()) << boost::json::serialize(pushed);
  const auto& seqs = pushed.at("seqs").as_array();
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kBacklog + 1));
  EXPECT_EQ(seqs.front().as_int64(), seq);
  EXPECT_EQ(seqs.back().as_int64(), seq + kBacklog);

  stalled->SayLine("check");
  auto ended = stalled->Next(kPeerWait);
  ASSERT_TRUE(ended.is_object()) << boost::json::serialize(ended);
  EXPECT_TRUE(ended.at("stalled_closed").is_int64()) << boost::json::serialize(ended);
}

// The operator suspends the workspace while its node and a session on it are open: the
// watcher's next pass ends both; tickets, sessions and authentications are refused; after the
// resume the node is back.
TEST_F(NodeTest, SuspendedWorkspaceLosesItsNodeSessionsAndTicketsUntilResumed) {
  const store::WorkspaceAdminRepository admin(&store());
  auto watcher = suspend::NewWatcher(std::make_shared<AdminSource>(&store()), Logger());
  watcher->SetEnforcer(std::make_shared<RelayEnforcer>(relay_));
  relay_->SetSuspendedQuery([w = std::weak_ptr<suspend::Watcher>(watcher)](std::string_view ws) {
    auto live = w.lock();
    return live && live->IsSuspended(ws);
  });
  ASSERT_TRUE(watcher->Clean(bg_, clock_.Now()));

  auto held = Node(kNode, "hold");
  auto up = held->Next(kPeerWait);
  ASSERT_TRUE(up.is_object()) << boost::json::serialize(up);
  ASSERT_EQ(up.at("result").as_string(), "auth_ok");
  auto browser = Browser(Ticket(kNode));
  ASSERT_NE(browser, nullptr);
  ASSERT_EQ(browser->Subprotocol(), kSessionSubprotocol);
  const auto spare = Ticket(kNode);  // issued before the suspension, used after it
  ASSERT_EQ(spare.status, 200);
  // The session is open once the relay holds it; the node hears of it after that.
  for (int i = 0; i < 400 && relay_->state()->sessionsOf(kWS).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(relay_->state()->sessionsOf(kWS).size(), 1u);

  ASSERT_TRUE(admin.SetSuspended(bg_, kWS, true, clock_.Now()));
  // The browser reads (and so answers the close) while the pass runs, as a browser would.
  std::vector<std::string> seen;
  std::thread reading([&] {
    seen.push_back(Seen(*browser));
    seen.push_back(Seen(*browser));
  });
  EXPECT_TRUE(watcher->Clean(bg_, clock_.Now()));  // one pass
  reading.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"relay_err:node_offline:node disconnected",
                                            "closed:1000:session closing"}));
  EXPECT_EQ(boost::json::serialize(held->Next(kPeerWait)), R"({"ended":"1000:node closing"})");
  // The pass waits for the close; a close past its limit leaves the unregistering to the
  // serving loop.
  for (int i = 0; i < 400 && relay_->IsNodeConnected(Key(kNode).NodeID()); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(relay_->IsNodeConnected(Key(kNode).NodeID()));
  auto refused = Ticket(kNode);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"workspace_suspended","msg_key":"err.workspace_suspended","args":{}}})");
  auto late = Browser(spare);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(Seen(*late), "relay_err:ticket_invalid:forbidden");
  EXPECT_EQ(Seen(*late), "closed:1000:disconnect");
  auto again = Node(kNode, "ok")->Next(kPeerWait);
  ASSERT_TRUE(again.is_object()) << boost::json::serialize(again);
  EXPECT_EQ(again.at("result").as_string(), "closed:1000:disconnect");

  ASSERT_TRUE(admin.SetSuspended(bg_, kWS, false, clock_.Now()));
  ASSERT_TRUE(watcher->Clean(bg_, clock_.Now()));
  auto back = Node(kNode, "hold");
  auto ok = back->Next(kPeerWait);
  ASSERT_TRUE(ok.is_object()) << boost::json::serialize(ok);
  EXPECT_EQ(ok.at("result").as_string(), "auth_ok");
  EXPECT_EQ(Ticket(kNode).status, 200);
  (void)relay_->Close(bg_);  // always Ok; the held node reports its end
  EXPECT_EQ(boost::json::serialize(back->Next(kPeerWait)), R"({"ended":"1000:node closing"})");
}

// A server that lets one address hold three connections, idle ones for long.
class NodeBoundTest : public NodeTest {
 protected:
  void SetUp() override {
    server_options_.max_connections_per_address = 3;
    server_options_.read_header_timeout = 120s;
    NodeTest::SetUp();
  }
};

// Once a node was sent auth_ok and a browser's ticket was accepted, their sockets count only in
// the server's total: clients behind one address are held to its bound only while unknown.
TEST_F(NodeBoundTest, AuthenticatedSocketsLeaveTheirAddresssBound) {
  auto held = Node(kNode, "hold");
  auto up = held->Next(kPeerWait);
  ASSERT_TRUE(up.is_object()) << boost::json::serialize(up);
  ASSERT_EQ(up.at("result").as_string(), "auth_ok");
  auto browser = Browser(Ticket(kNode));
  ASSERT_NE(browser, nullptr);
  ASSERT_EQ(browser->Subprotocol(), kSessionSubprotocol);
  for (int i = 0; i < 400 && relay_->state()->sessionsOf(kWS).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(relay_->state()->sessionsOf(kWS).size(), 1u);
  // The whole bound is there for other connections of the node's and the browser's address,
  // within seconds; the node would give up waiting after 30.
  std::vector<std::unique_ptr<net::testing::HeldConnection>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(net::testing::HeldConnection::OpenSoon(port_, "127.0.0.1", 10s));
    ASSERT_NE(others.back(), nullptr) << "connection " << i << ": an authenticated socket kept "
                                      << "its address's place";
  }
  EXPECT_EQ(net::testing::HeldConnection::Open(port_, "127.0.0.1"), nullptr);
  (void)relay_->Close(bg_);  // always Ok; the held node reports its end
  EXPECT_EQ(boost::json::serialize(held->Next(kPeerWait)), R"({"ended":"1000:node closing"})");
}

}  // namespace node_test
}  // namespace
}  // namespace brimoth::relay
