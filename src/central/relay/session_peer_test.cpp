// Browser terminal sessions against peers of another make and PostgreSQL: browsers on npm's `ws`,
// nodes on Debian's python3-websockets, and headless Chromium for the same-host rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/relay/testing/peer.hpp"
#include "src/central/relay/testing/server.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/server.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/wire/control.hpp"

namespace brimoth::relay {
namespace {
namespace session_peer_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Peer;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_01RELAYSESSIONWORKSPACE000";
const Time T0 = FromUnixSeconds(1'767'261'600);  // 2026-01-01T10:00:00Z
const std::string kPython = "/usr/bin/python3";  // Debian's, where the peers' modules are
const std::string kBrowserDir = BRIMOTH_RELAY_TESTDATA "/browser-peer";

// Keys by number: the Python node derives the same key from the number.
enum : std::uint32_t { kRoot = 1, kRecovery = 2, kA = 20, kB = 21, kC = 22, kD = 23 };
const TestKey& Key(std::uint32_t n) {
  static std::mutex mu;
  static std::map<std::uint32_t, TestKey> keys;
  std::lock_guard lk(mu);
  return keys.try_emplace(n, TestKey::FromNumber(n)).first->second;
}

// A session id as the peers write it: 16 bytes, hexadecimal.
std::string Sid(int n) {
  std::string raw(16, '\0');
  raw[0] = static_cast<char>(0x5e);
  raw[15] = static_cast<char>(n);
  return enc::Hex(AsBytes(raw));
}

std::string WhyNoSessionPeers() {
  if (!testing::Succeeds("command -v node")) return "no node on PATH";
  if (!testing::Succeeds("test -f " + kBrowserDir + "/node_modules/ws/package.json")) {
    return "npm ws not installed in " + kBrowserDir + " (npm ci)";
  }
  if (!testing::Succeeds(kPython + " -c 'import websockets, cbor2, cryptography'")) {
    return "python3-websockets, python3-cbor2 or python3-cryptography missing";
  }
  return "";
}

std::string WhyNoChromium() {
  if (!testing::Succeeds("test -x /usr/bin/chromium -a -x /usr/bin/chromedriver")) {
    return "chromium or chromium-driver missing";
  }
  if (!testing::Succeeds(kPython + " -c 'import selenium'")) return "python3-selenium missing";
  return "";
}

bool Is(const json::value& v, std::string_view s) { return v.is_string() && v.as_string() == s; }

std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// One browser event as a line of the tables below.
std::string Summary(const json::object& e) {
  const std::string ev = Str(e.at("event"));
  if (ev == "close" || ev == "closed") {  // a browser's or a node's
    std::string s = "close " + Str(e.at("code"));
    if (!e.at("reason").as_string().empty()) s += " " + Str(e.at("reason"));
    return s;
  }
  if (ev == "refused") return "refused " + Str(e.at("status"));
  if (ev == "open") return "open " + Str(e.at("protocol"));
  if (ev != "frame") return ev;
  const auto type = e.at("type").as_int64();
  if (type == 4 || type == 5) {
    std::string s = type == 4 ? "CLOSE" : "RELAY_ERR";
    if (!e.at("map").is_array()) return s + " " + Str(e.at("map"));
    for (const auto& kv : e.at("map").as_array()) {
      s += " " + Str(kv.as_array()[0]) + "=" + Str(kv.as_array()[1]);
    }
    return s;
  }
  if (!e.contains("hex")) return "DATA (large)";
  return (type == 3 ? "DATA " : "type " + std::to_string(type) + " ") + Str(e.at("hex"));
}

Peer::Pred ById(std::string id) {
  return [id](const json::object& e) { return e.contains("id") && Is(e.at("id"), id); };
}
Peer::Pred OfSid(std::string event, std::string sid) {
  return [event, sid](const json::object& e) {
    return Is(e.at("event"), event) && Is(e.at("sid"), sid);
  };
}
Peer::Pred Event(std::string event) {
  return [event](const json::object& e) { return Is(e.at("event"), event); };
}

// The browser socket's events up to and including its close; runs of the same line shown once.
std::vector<std::string> UntilClose(Peer& browser, const std::string& id) {
  std::vector<std::string> seen;
  while (true) {
    json::value e = browser.Await(ById(id));
    if (e.is_null()) {
      seen.push_back("(no close)");
      return seen;
    }
    const auto& ev = e.at("event");
    // Transport noise and the opening; the rest tells how the socket ended.
    if (Is(ev, "error") || Is(ev, "open")) continue;
    std::string s = Summary(e.as_object());
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    if (Is(ev, "close")) return seen;
  }
}

// The node's events of `sid` up to and including the first session_closed.
std::vector<std::string> NodeSaw(Peer& node, const std::string& sid) {
  std::vector<std::string> seen;
  while (true) {
    json::value e = node.Await(
        [&](const json::object& o) { return o.contains("sid") && Is(o.at("sid"), sid); });
    if (e.is_null()) {
      seen.push_back("(no session_closed)");
      return seen;
    }
    if (Is(e.at("event"), "session_closed")) {
      seen.push_back("session_closed " + Str(e.at("code")));
      return seen;
    }
    const auto type = e.at("type").as_int64();
    seen.push_back((type == 4 ? "CLOSE " : "frame " + std::to_string(type) + " ") +
                   (e.as_object().contains("hex") ? Str(e.at("hex")) : "(large)"));
  }
}

// Storage whose status writes a test may hold: the node's handler then waits in one, and what
// the node writes meanwhile stays unread.
class HeldStatusRepository final : public Repository {
 public:
  explicit HeldStatusRepository(std::shared_ptr<Repository> inner) : inner_(std::move(inner)) {}

  // The next status write waits, once it began, until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
    waiting_ = false;
  }
  // Whether a held write has begun, within a bound against a hung peer.
  bool AwaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  Result<MembershipRecord> CheckUserNodeMembership(const Context& ctx, std::string_view user_id,
                                                   std::string_view node_id) override {
    return inner_->CheckUserNodeMembership(ctx, user_id, node_id);
  }
  Result<TicketRecord> ConsumeTicket(const Context& ctx, const Bytes& ticket_hash,
                                     Time now) override {
    return inner_->ConsumeTicket(ctx, ticket_hash, now);
  }
  Status CreateTicket(const Context& ctx, const Bytes& ticket_hash, std::string_view user_id,
                      std::string_view node_id, const Bytes& sid, Time expires_at) override {
    return inner_->CreateTicket(ctx, ticket_hash, user_id, node_id, sid, expires_at);
  }
  Status DeleteExpiredTickets(const Context& ctx, Time now) override {
    return inner_->DeleteExpiredTickets(ctx, now);
  }
  Result<NodeRecord> GetNode(const Context& ctx, std::string_view node_id) override {
    return inner_->GetNode(ctx, node_id);
  }
  Result<std::vector<std::string>> GetTrustEntries(const Context& ctx,
                                                   std::string_view workspace_id) override {
    return inner_->GetTrustEntries(ctx, workspace_id);
  }
  Result<std::vector<std::string>> GetTrustEntriesFrom(const Context& ctx,
                                                       std::string_view workspace_id,
                                                       std::int64_t from) override {
    return inner_->GetTrustEntriesFrom(ctx, workspace_id, from);
  }
  Result<std::shared_ptr<const trust::State>> ChainState(const Context& ctx,
                                                         std::string_view workspace_id,
                                                         Clock& clock) override {
    return inner_->ChainState(ctx, workspace_id, clock);
  }
  Status RecordUsage(const Context& ctx, std::string_view workspace_id, Time at,
                     std::int64_t bytes_up, std::int64_t bytes_down) override {
    return inner_->RecordUsage(ctx, workspace_id, at, bytes_up, bytes_down);
  }
  Status UpdateNodeLastSeen(const Context& ctx, std::string_view node_id, Time at) override {
    return inner_->UpdateNodeLastSeen(ctx, node_id, at);
  }
  Status UpdateNodeStatus(const Context& ctx, std::string_view node_id,
                          std::string_view status_json, const std::optional<std::string>& version,
                          Time at) override {
    {
      std::unique_lock lk(mu_);
      if (hold_) {
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !hold_; });
      }
    }
    return inner_->UpdateNodeStatus(ctx, node_id, status_json, version, at);
  }

 private:
  const std::shared_ptr<Repository> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;     // guarded by mu_
  bool waiting_ = false;  // guarded by mu_
};

// The console's CLOSE payload: {"code": "normal", "reason": "client_close"}.
constexpr std::string_view kClientClose =
    "a264636f6465666e6f726d616c66726561736f6e6c636c69656e745f636c6f7365";

class SessionPeerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    BRIMOTH_REQUIRE_PEER(WhyNoSessionPeers());
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string ws(kWS);
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + ws + "', 'a')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + ws + "', 'u_1'), ('" +
        ws + "', 'u_2')");
    auth_.emplace(store());
    Append(b_.Genesis(Key(kRoot), Key(kRecovery)), true);
    for (auto n : {kA, kB, kC, kD}) {
      Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
          Key(n).NodeID() + "', '" + ws + "', 'n', 'mh', '{}')");
      Append(b_.AddNode(AsDevice(Key(kRoot)), Key(n)));
    }
    std::ifstream page(BRIMOTH_RELAY_TESTDATA "/session_page.html");
    std::stringstream text;
    text << page.rdbuf();
    page_ = text.str();

    Config c;
    repo_ = NewStoreRepositoryAdapter(store::NewRelayRepository(store()));
    held_ = std::make_shared<HeldStatusRepository>(repo_);
    c.repository = held_;
    c.clock = &clock_;
    server_.Start(
        std::move(c),
        [this](Relay& r, net::ResponseWriter& w, net::Request& req) {
          if (req.path == "/v1/node") return r.HandleNodeWebSocket(w, req);
          if (req.path == "/v1/session") {
            r.HandleSessionWebSocket(w, req);
            std::lock_guard lk(mu_);
            sessionAnswers_.push_back(w.StatusCode());
            return;
          }
          if (req.path == "/page") {
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            return w.Write(page_);
          }
          w.WriteHeader(404);
        },
        [this](Relay::State::nodeTimers& t) { Tune(t); });
    relay_ = server_.relay;
    port_ = server_.port;
  }
  void TearDown() override {
    relay_.reset();
    server_.Stop();
    StoreTest::TearDown();
  }
  // The relay's timers, set before the server starts.
  virtual void Tune(Relay::State::nodeTimers& t) {
    // Pings often enough for a browser that never answers to end within the ends table's run.
    // A flooding browser's pong waits behind its own frames until the node's queue is full, so
    // the pong wait is seconds longer than filling that queue may take on a loaded machine: the
    // backpressure, not the ping, ends that row.
    t.sessionPingPeriod = 500ms;
    t.sessionPongWait = 10s;
    // A paused browser resumes once the node has heard of the end, which on a loaded machine
    // may take longer than the 2 s a session's close is given: its drain and closing handshake
    // would be cut short, and the row would show 1006.
    t.sessionClose = 20s;
    // A node ping is under way whenever a node stops reading, so the aborted push meets one in
    // every run rather than in those slow enough to reach the default period's first ping; the
    // 60 s a pong may take outlast every pause of the tables.
    t.pingPeriod = 500ms;
    t.pongWait = 60s;
  }
  void Append(const std::string& entry, bool genesis = false) {
    auto r = auth_->AppendTrustEntry(bg_, kWS, "u_1", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
  }

  // A fresh ticket of `user` for a session `sid` (hex) on node `n`.
  Result<std::string> Ticket(std::uint32_t n, const std::string& sid,
                             const std::string& user = "u_1") {
    auto raw_sid = enc::DecodeHex(sid);
    if (!raw_sid) return Fail(Error::New("not hex: " + sid));
    const std::string text = "ticket-" + std::to_string(++tickets_) + "-" + sid;
    const auto digest = crypto::Sha256(text);
    Status created = repo_->CreateTicket(bg_, Bytes(digest.begin(), digest.end()), user,
                                         Key(n).NodeID(), *raw_sid, clock_.Now() + 60s);
    if (!created) return Fail(created.error());
    return text;
  }

  std::unique_ptr<Peer> Browser() {
    return std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/env", "node", kBrowserDir + "/browser.mjs",
                                 "ws://127.0.0.1:" + std::to_string(port_)});
  }
  // A node of key `n`, authenticated; `small` gives it a small receive buffer.
  std::unique_ptr<Peer> Node(std::uint32_t n, bool small = false) {
    std::vector<std::string> args{kPython, BRIMOTH_RELAY_TESTDATA "/session_node.py",
                                  std::to_string(port_), Key(n).NodeID(), std::to_string(n)};
    if (small) args.push_back("small");
    auto p = std::make_unique<Peer>(std::move(args));
    EXPECT_EQ(Str(p->Next()), R"({"event":"auth_ok"})") << "node " << n;
    return p;
  }

  // Opens browser socket `id` with a fresh ticket and waits until the node has the session.
  void Open(Peer& browser, Peer& node, std::uint32_t n, const std::string& id,
            const std::string& sid, const std::string& user = "u_1") {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(n, sid, user));
    browser.Say(json::object(
        {{"op", "open"}, {"sockets", json::array{json::object{{"id", id}, {"ticket", ticket}}}}}));
    json::value opened = browser.Await(ById(id));
    ASSERT_TRUE(opened.is_object()) << id;
    ASSERT_EQ(Summary(opened.as_object()), "open brimoth-session-v1") << id;
    json::value started = node.Await(OfSid("session_open", sid));
    ASSERT_TRUE(started.is_object()) << id << ": the node never got session_open";
    EXPECT_EQ(Str(started.at("device_id")), "");
  }

  static void Send(Peer& node, int type, const std::string& sid, std::string_view hex) {
    node.Say(json::object({{"op", "send"}, {"type", type}, {"sid", sid}, {"payload", hex}}));
  }

  ManualClock clock_{T0 + 1h};
  ChainBuilder b_{std::string(kWS), T0};
  std::optional<store::AuthRepository> auth_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<HeldStatusRepository> held_;
  std::shared_ptr<Relay> relay_;
  testing::RelayServer server_;
  std::uint16_t port_ = 0;
  std::string page_;
  int tickets_ = 0;
  std::mutex mu_;
  std::vector<int> sessionAnswers_;  // guarded by mu_: statuses of /v1/session requests
};

TEST_F(SessionPeerTest, WhatEndsASessionRowByRow) {
  auto browser = Browser();
  auto a = Node(kA);
  auto paused = Node(kB, true);
  auto pushed = Node(kC, true);
  auto leaving = Node(kD);

  struct Row {
    std::string event;
    std::vector<std::string> node, browser;
  };
  std::vector<Row> got;
  // Whether the node was told, for the ends it caused itself: untold, the frame it sends next
  // on the sid is answered "not_found", and nothing came before that answer.
  auto probe = [](Peer& node, const std::string& sid) {
    Send(node, 3, sid, "70726f6265");
    auto saw = NodeSaw(node, sid);
    if (saw == std::vector<std::string>{"session_closed not_found"})
      return std::vector<std::string>{"not told"};
    return saw;
  };

  {
    const std::string sid = Sid(1);
    Open(*browser, *a, kA, "close", sid);
    browser->Say(json::object({{"op", "send"},
                               {"id", "close"},
                               {"frames", json::array{"04" + std::string(kClientClose)}}}));
    auto b = UntilClose(*browser, "close");
    got.push_back({"the browser sends CLOSE", NodeSaw(*a, sid), b});
  }
  {
    const std::string sid = Sid(2);
    Open(*browser, *a, kA, "drop", sid);
    browser->Say(json::object({{"op", "terminate"}, {"id", "drop"}}));
    auto b = UntilClose(*browser, "drop");
    got.push_back({"the browser socket fails", NodeSaw(*a, sid), b});
  }
  {
    // The browser stops reading; the node's frames fill the session's queue.
    const std::string sid = Sid(3);
    Open(*browser, *a, kA, "stalled", sid);
    browser->Say(json::object({{"op", "pause"}, {"id", "stalled"}}));
    a->Say(json::object({{"op", "flood"}, {"sid", sid}, {"count", 400}, {"size", 60000}}));
    auto n = NodeSaw(*a, sid);
    browser->Say(json::object({{"op", "resume"}, {"id", "stalled"}}));
    got.push_back(
        {"a node frame waits 100 ms for the browser", n, UntilClose(*browser, "stalled")});
  }
  {
    // The browser stops reading, so no pong answers the relay's pings.
    const std::string sid = Sid(11);
    Open(*browser, *a, kA, "silent", sid);
    browser->Say(json::object({{"op", "pause"}, {"id", "silent"}}));
    auto n = NodeSaw(*a, sid);
    browser->Say(json::object({{"op", "resume"}, {"id", "silent"}}));
    got.push_back({"a ping gets no pong", n, UntilClose(*browser, "silent")});
  }
  {
    // The node stops reading; the browser's frames fill the node's queue.
    const std::string sid = Sid(4);
    Open(*browser, *paused, kB, "flood", sid);
    paused->Say(json::object({{"op", "pause"}}));
    browser->Say(json::object(
        {{"op", "flood"}, {"id", "flood"}, {"type", 3}, {"size", 60000}, {"count", 400}}));
    auto b = UntilClose(*browser, "flood");
    paused->Say(json::object({{"op", "resume"}}));
    // Telling the node may fail quietly while its queue is full: not part of the row.
    got.push_back({"a browser frame waits 100 ms for the node", {}, b});
  }
  {
    const std::string sid = Sid(5);
    Open(*browser, *a, kA, "node-close", sid);
    Send(*a, 4, sid, "a264636f6465666e6f726d616c66726561736f6e64646f6e65");
    auto b = UntilClose(*browser, "node-close");
    got.push_back({"the node sends CLOSE", probe(*a, sid), b});
  }
  {
    const std::string sid = Sid(6);
    Open(*browser, *a, kA, "node-closed", sid);
    a->Say(json::object({{"op", "session_closed"}, {"sid", sid}, {"code", "closed"}}));
    auto b = UntilClose(*browser, "node-closed");
    got.push_back({"the node sends session_closed", probe(*a, sid), b});
  }
  {
    const std::string sid = Sid(7);
    Open(*browser, *leaving, kD, "node-gone", sid);
    leaving->Say(json::object({{"op", "close"}}));
    auto b = UntilClose(*browser, "node-gone");
    got.push_back(
        {"the node connection closes", {Summary(leaving->Await(Event("closed")).as_object())}, b});
  }
  {
    const std::string sid = Sid(8);
    Open(*browser, *a, kA, "replaced", sid);
    auto again = Node(kA);
    auto b = UntilClose(*browser, "replaced");
    got.push_back(
        {"the node connection is replaced", {Summary(a->Await(Event("closed")).as_object())}, b});
    a = std::move(again);
  }
  {
    // A push the node does not read in time aborts its connection.
    const std::string sid = Sid(9);
    Open(*browser, *pushed, kC, "aborted", sid);
    paused.reset();  // its backlog would only slow the push below
    // The push goes to every node of the workspace: one that reads must not have to take 6 MB
    // within the push's 5 s on a loaded machine. A fresh one comes for the rows after.
    a.reset();
    pushed->Say(json::object({{"op", "pause"}}));
    pushed->Say(json::object({{"op", "sync"}}));
    (void)pushed->Await(Event("sync"));  // paused before the push starts
    const std::string entry = b_.SetApprover(AsDevice(Key(kRoot)), Key(kA).NodeID(), true);
    Append(entry);
    const std::int64_t seq = b_.NextSeq() - 1;
    // Behind the entry, more than the socket buffers hold (6 MB), written behind the store's back:
    // the push relays stored texts without replaying them.
    Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) SELECT '" +
        std::string(kWS) +
        "', g, sha256(g::text::bytea), jsonb_build_object('seq', g, 'pad', repeat('x', 60000)), "
        "'pad' FROM generate_series(" +
        std::to_string(seq + 1) + ", " + std::to_string(seq + 100) + ") g");
    Status pushing = relay_->UpdateHead(bg_, kWS, b_.Head(), seq);
    EXPECT_THAT(pushing, ErrorIs(ErrDeadlineExceeded)) << "the stalled node's push";
    auto b = UntilClose(*browser, "aborted");
    pushed->Say(json::object({{"op", "resume"}}));
    got.push_back({"the node connection is aborted after a failed push",
                   {Summary(pushed->Await(Event("closed")).as_object())},
                   b});
    // The padding is no chain a node could authenticate against.
    Sql("DELETE FROM trust_entries WHERE kind = 'pad'");
    a = Node(kA);
  }
  {
    const std::string sid = Sid(10);
    Open(*browser, *a, kA, "shutdown", sid);
    (void)relay_->Close(bg_);  // always Ok
    auto b = UntilClose(*browser, "shutdown");
    std::vector<std::string> n;
    for (const auto& e : a->TakeHeld()) {
      if (e.is_object() && e.as_object().contains("sid") && Is(e.at("sid"), sid)) {
        n.push_back(Str(e));
      }
    }
    n.push_back(Summary(a->Await(Event("closed")).as_object()));
    got.push_back({"relay shutdown", n, b});
  }

  const std::string closing = "close 1000 session closing";
  const std::string disconnected = "RELAY_ERR msg=node disconnected code=node_offline";
  const std::vector<Row> want = {
      {"the browser sends CLOSE",
       {"CLOSE " + std::string(kClientClose), "session_closed closed"},
       {closing}},
      {"the browser socket fails", {"session_closed closed"}, {"close 1006"}},
      {"a node frame waits 100 ms for the browser",
       {"session_closed closed"},
       {"DATA (large)", "RELAY_ERR msg=buffer full / backpressure timeout code=rate_limited",
        closing}},
      {"a ping gets no pong", {"session_closed closed"}, {closing}},
      {"a browser frame waits 100 ms for the node",
       {},
       {"RELAY_ERR msg=buffer full / backpressure timeout code=rate_limited", closing}},
      {"the node sends CLOSE", {"not told"}, {"CLOSE code=normal reason=done", closing}},
      {"the node sends session_closed", {"not told"}, {closing}},
      {"the node connection closes", {"close 1000"}, {disconnected, closing}},
      {"the node connection is replaced", {"close 1000 node closing"}, {disconnected, closing}},
      {"the node connection is aborted after a failed push", {"close 1006"}, {"close 1006"}},
      {"relay shutdown", {"close 1000 node closing"}, {closing}},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].node, want[i].node) << want[i].event;
    EXPECT_EQ(got[i].browser, want[i].browser) << want[i].event;
  }
}

// Browsers that read only when told, so that the node's frames wait in the relay's queue when
// the session ends.
class SessionDrainTest : public SessionPeerTest {
 protected:
  void Tune(Relay::State::nodeTimers& t) override {
    // No ping meets the paused browsers; the ends' limits are seconds of margin for a loaded
    // machine, not what is measured.
    t.sessionPingPeriod = 1h;
    t.sessionClose = 20s;
    t.closeDrain = 20s;
  }
  // `receive_buffer` 0 leaves the system's, which grows to megabytes.
  std::unique_ptr<Peer> SlowBrowser(const std::string& ticket, int receive_buffer = 4096) {
    auto p = std::make_unique<Peer>(
        std::vector<std::string>{kPython, BRIMOTH_RELAY_TESTDATA "/slow_browser.py",
                                 std::to_string(port_), ticket, std::to_string(receive_buffer)});
    EXPECT_EQ(Str(p->Next()), R"({"event":"open","protocol":"brimoth-session-v1"})");
    return p;
  }
  // Once the node's "not_found" for a sid nobody holds comes back, the relay has read (and
  // queued) every frame the node sent before it.
  static void Barrier(Peer& node) {
    const std::string nobody = Sid(99);
    Send(node, 3, nobody, "00");
    EXPECT_EQ(NodeSaw(node, nobody), std::vector<std::string>{"session_closed not_found"});
  }
};

TEST_F(SessionDrainTest, FramesAcceptedBeforeAnEndReachTheBrowserFirst) {
  auto node = Node(kA);
  // Under the queue's bounds (128 frames, 1 MiB), so no frame meets backpressure; more than the
  // sockets' buffers hold while the browser does not read.
  constexpr int kFrames = 16;
  constexpr std::int64_t kPayload = 60000;
  struct Row {
    std::string ending;
    std::function<void(const std::string& sid)> end;
    std::vector<std::string> browser;
  };
  std::thread shutdown;
  const std::string all = "DATA 0.." + std::to_string(kFrames - 1);
  const std::string closing = "close 1000 session closing";
  std::vector<Row> rows = {
      {"the node sends CLOSE",
       [&](const std::string& sid) {
         Send(*node, 4, sid, "a264636f6465666e6f726d616c66726561736f6e64646f6e65");
       },
       {all, "CLOSE code=normal reason=done", closing}},
      {"the node sends session_closed",
       [&](const std::string& sid) {
         node->Say(json::object({{"op", "session_closed"}, {"sid", sid}, {"code", "closed"}}));
       },
       {all, closing}},
      {"the node connection closes",
       [&](const std::string&) {
         node->Say(json::object({{"op", "close"}}));
       },
       {all, "RELAY_ERR msg=node disconnected code=node_offline", closing}},
      {"relay shutdown",
       [&](const std::string&) {
         shutdown = std::thread([this] { (void)relay_->Close(bg_); });  // always Ok
       },
       {all, closing}},
  };
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.ending);
    if (!node) node = Node(kA);  // the one before has gone
    const std::string sid = Sid(++n);
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, sid));
    auto browser = SlowBrowser(ticket);
    json::value started = node->Await(OfSid("session_open", sid));
    ASSERT_TRUE(started.is_object());
    ASSERT_TRUE(relay_->Usage().Flush(bg_));
    const std::int64_t before = Count("SELECT coalesce(sum(bytes_down), 0)::int8 FROM relay_usage");
    node->Say(
        json::object({{"op", "numbered"}, {"sid", sid}, {"count", kFrames}, {"size", kPayload}}));
    Barrier(*node);
    row.end(sid);
    browser->Say(json::object({{"op", "read"}}));
    // The frames in order, shown as one run, then what ended the socket.
    std::vector<std::string> got;
    std::int64_t next = 0;
    while (true) {
      json::value e = browser->Next();
      if (e.is_null()) {
        got.push_back("(no close)");
        break;
      }
      const auto& o = e.as_object();
      if (Is(o.at("event"), "close")) {
        got.push_back("close " + Str(o.at("code")) +
                      (o.at("reason").as_string().empty() ? "" : " " + Str(o.at("reason"))));
        break;
      }
      if (o.at("type").as_int64() == 3 && o.contains("seq") && o.at("seq").as_int64() == next) {
        if (++next == kFrames) got.push_back(all);
        continue;
      }
      if (next != 0 && next != kFrames) got.push_back("DATA 0.." + std::to_string(next - 1));
      next = kFrames;  // anything after a gap shows as it is
      got.push_back(Summary(o));
    }
    if (next != 0 && next < kFrames) got.push_back("DATA 0.." + std::to_string(next - 1));
    EXPECT_EQ(got, row.browser);
    if (shutdown.joinable()) shutdown.join();  // its last flush counted the traffic
    if (row.ending == "the node connection closes") node.reset();
    ASSERT_TRUE(relay_->Usage().Flush(bg_));
    // Traffic is what was written: every frame of the node's, with its type and sid.
    EXPECT_EQ(Count("SELECT coalesce(sum(bytes_down), 0)::int8 FROM relay_usage") - before,
              kFrames * (kPayload + 17) + (row.ending == "the node sends CLOSE" ? 1 + 16 + 25 : 0));
  }
}

// A browser that keeps reading gets every frame, however long it takes over each one (never
// 100 ms) and whatever the sockets' buffer sizes: the room in its queue comes free as the kernel
// takes each frame, not once a whole batch has gone, nor only when the kernel, holding
// megabytes, next wakes the writer; and TCP's pauses while the browser frees its receive buffer
// end no session.
TEST_F(SessionDrainTest, ABrowserThatKeepsReadingGetsEveryFrame) {
  auto node = Node(kA);
  constexpr std::int64_t kPayload = 60000;
  struct Row {
    std::string pace;
    int receiveBuffer;  // 0: the system's
    int frames;
    int minMS, maxMS;
  };
  const std::vector<Row> rows = {
      {"5 to 80 ms a frame", 0, 150, 5, 80},
      {"5 ms a frame over a 4 KiB receive buffer", 4096, 120, 5, 5},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pace);
    const std::string sid = Sid(++n);
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, sid));
    auto browser = SlowBrowser(ticket, row.receiveBuffer);
    ASSERT_TRUE(node->Await(OfSid("session_open", sid)).is_object());
    browser->Say(
        json::object({{"op", "paced"}, {"min", row.minMS}, {"max", row.maxMS}, {"seed", n}}));
    node->Say(json::object(
        {{"op", "numbered"}, {"sid", sid}, {"count", row.frames}, {"size", kPayload}}));
    int next = 0;
    std::string after;  // what came instead of the next frame
    while (next < row.frames) {
      json::value e = browser->Next();
      if (e.is_null()) {
        after = "(nothing)";
        break;
      }
      const auto& o = e.as_object();
      if (!Is(o.at("event"), "frame") || o.at("type").as_int64() != 3 || !o.contains("seq") ||
          o.at("seq").as_int64() != next) {
        after = Summary(o);
        break;
      }
      ++next;
    }
    std::printf("%s: %d of %d frames of %lld bytes%s%s\n", row.pace.c_str(), next, row.frames,
                static_cast<long long>(kPayload), after.empty() ? "" : ", then ", after.c_str());
    EXPECT_EQ(next, row.frames) << after;
    // The session was never ended: it ends now, the node's way.
    node->Say(json::object({{"op", "session_closed"}, {"sid", sid}, {"code", "closed"}}));
    if (after.empty()) {
      json::value closed = browser->Await(Event("close"));
      ASSERT_TRUE(closed.is_object());
      EXPECT_EQ(Summary(closed.as_object()), "close 1000 session closing");
    }
  }
}

// Frames the node wrote just before the stop, which the relay reads only once the stop has begun
// (its handler of the node is held in a status write meanwhile), still reach the browser in
// order, counted as written; then the browser's socket closes with 1000 "session closing", and
// the node hears of no sid it does not know before its own 1000 "node closing".
TEST_F(SessionDrainTest, FramesTheNodeWroteBeforeAStopReachTheBrowserThoughReadAfterIt) {
  auto node = Node(kA);
  constexpr int kFrames = 16;
  constexpr std::int64_t kPayload = 4000;  // all of them fit the sockets' buffers unread
  const std::string sid = Sid(1);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, sid));
  auto browser = SlowBrowser(ticket);
  ASSERT_TRUE(node->Await(OfSid("session_open", sid)).is_object());
  ASSERT_TRUE(relay_->Usage().Flush(bg_));
  const std::int64_t before = Count("SELECT coalesce(sum(bytes_down), 0)::int8 FROM relay_usage");

  held_->Hold();
  auto status = wire::EncodeControlMessage(wire::StatusMessage{"1.2.3", 0, false, false});
  ASSERT_TRUE(status);
  // A control frame has no sid: the type byte, then the message.
  Send(*node, 16, "", enc::Hex(*status));
  ASSERT_TRUE(held_->AwaitHeld()) << "the status report never reached storage";
  node->Say(
      json::object({{"op", "numbered"}, {"sid", sid}, {"count", kFrames}, {"size", kPayload}}));
  node->Say(json::object({{"op", "sync"}}));
  ASSERT_TRUE(node->Await(Event("sync")).is_object()) << "the node's frames are on the socket";

  std::thread shutdown([this] { (void)relay_->Close(bg_); });  // always Ok
  while (!relay_->state()->closing()) std::this_thread::sleep_for(1ms);
  held_->Release();
  browser->Say(json::object({{"op", "read"}}));
  std::vector<std::string> got;
  std::int64_t next = 0;
  while (true) {
    json::value e = browser->Next();
    if (e.is_null()) {
      got.push_back("(no close)");
      break;
    }
    const auto& o = e.as_object();
    if (Is(o.at("event"), "close")) {
      got.push_back("close " + Str(o.at("code")) + " " + Str(o.at("reason")));
      break;
    }
    if (o.at("type").as_int64() == 3 && o.contains("seq") && o.at("seq").as_int64() == next) {
      ++next;
      continue;
    }
    got.push_back(Summary(o));
  }
  shutdown.join();  // its last flush counted the traffic
  EXPECT_EQ(next, kFrames) << "frames in order before anything else";
  EXPECT_EQ(got, std::vector<std::string>{"close 1000 session closing"});
  json::value closed = node->Await(Event("closed"));
  ASSERT_TRUE(closed.is_object());
  EXPECT_EQ(Summary(closed.as_object()), "close 1000 node closing");
  for (const auto& e : node->TakeHeld()) {
    EXPECT_FALSE(e.is_object() && Is(e.at("event"), "session_closed")) << json::serialize(e);
  }
  ASSERT_TRUE(relay_->Usage().Flush(bg_));
  EXPECT_EQ(Count("SELECT coalesce(sum(bytes_down), 0)::int8 FROM relay_usage") - before,
            kFrames * (kPayload + 17));
}

TEST_F(SessionPeerTest, TwoSocketsWithOneTicketGiveOneSession) {
  auto browser = Browser();
  auto node = Node(kA);
  const std::string sid = Sid(1);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, sid));
  // One command: both upgrades leave in the same turn of the browser's event loop.
  browser->Say(
      json::object({{"op", "open"},
                    {"sockets", json::array{json::object{{"id", "x"}, {"ticket", ticket}},
                                            json::object{{"id", "y"}, {"ticket", ticket}}}}}));
  json::value refused = browser->Await([](const json::object& e) {
    return Is(e.at("event"), "frame") || Is(e.at("event"), "close");
  });
  ASSERT_TRUE(refused.is_object());
  const std::string loser = Str(refused.at("id")), winner = loser == "x" ? "y" : "x";
  std::vector<std::string> lost{Summary(refused.as_object())};
  for (auto& line : UntilClose(*browser, loser)) lost.push_back(line);
  EXPECT_EQ(lost, (std::vector<std::string>{
                      "RELAY_ERR msg=ticket invalid, expired, or already used code=ticket_invalid",
                      "close 1000 disconnect"}));

  // The winner's session carries frames; the node saw exactly one session_open before them.
  browser->Say(json::object({{"op", "send"}, {"id", winner}, {"frames", json::array{"0368690a"}}}));
  json::value frame = node->Await(OfSid("frame", sid));
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(Str(frame.at("hex")), "68690a");
  int opens = 0;
  for (const auto& e : node->TakeHeld()) opens += Is(e.at("event"), "session_open");
  EXPECT_EQ(opens, 1);
}

TEST_F(SessionPeerTest, CapsHoldForParallelOpensOnANodeAndForAUserAcrossNodes) {
  auto browser = Browser();
  auto a = Node(kA);
  auto b = Node(kB);
  auto c = Node(kC);

  // 40 opens on one node at once: exactly 16 sessions, 24 refusals.
  json::array all;
  for (int i = 0; i < 40; ++i) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, Sid(i)));
    all.push_back(json::object{{"id", "a" + std::to_string(i)}, {"ticket", ticket}});
  }
  browser->Say(json::object({{"op", "open"}, {"sockets", all}}));
  std::set<std::string> started;
  for (int i = 0; i < 16; ++i) {
    json::value e = a->Await(Event("session_open"));
    ASSERT_TRUE(e.is_object()) << "only " << i << " sessions";
    started.insert(Str(e.at("sid")));
  }
  EXPECT_EQ(started.size(), 16u);
  std::map<std::vector<std::string>, int> refusals;
  for (int i = 0; i < 24; ++i) {
    json::value e = browser->Await([](const json::object& o) {
      return Is(o.at("event"), "frame") && o.at("type").as_int64() == 5;
    });
    ASSERT_TRUE(e.is_object()) << "only " << i << " refusals";
    std::vector<std::string> lines{Summary(e.as_object())};
    for (auto& line : UntilClose(*browser, Str(e.at("id")))) lines.push_back(line);
    ++refusals[lines];
  }
  EXPECT_EQ(refusals, (std::map<std::vector<std::string>, int>{
                          {{"RELAY_ERR msg=node concurrent session limit reached code=rate_limited",
                            "close 1000 disconnect"},
                           24}}));

  // The same user's 17th to 32nd sessions on a second node; the 33rd, on a third, is refused, while
  // another user's session there opens.
  for (int i = 0; i < 16; ++i) Open(*browser, *b, kB, "b" + std::to_string(i), Sid(100 + i));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kC, Sid(200)));
  browser->Say(json::object(
      {{"op", "open"}, {"sockets", json::array{json::object{{"id", "c0"}, {"ticket", ticket}}}}}));
  EXPECT_EQ(UntilClose(*browser, "c0"),
            (std::vector<std::string>{
                "RELAY_ERR msg=user concurrent session limit reached code=rate_limited",
                "close 1000 disconnect"}));
  Open(*browser, *c, kC, "other-user", Sid(201), "u_2");

  // Once one of the user's sessions has ended, the next one opens.
  browser->Say(json::object(
      {{"op", "send"}, {"id", "b0"}, {"frames", json::array{"04" + std::string(kClientClose)}}}));
  EXPECT_EQ(UntilClose(*browser, "b0").back(), "close 1000 session closing");
  EXPECT_EQ(NodeSaw(*b, Sid(100)).back(), "session_closed closed");
  Open(*browser, *c, kC, "c1", Sid(202));
}

TEST_F(SessionPeerTest, ThousandNodeFramesArriveInOrderBeforeTheNodesClose) {
  auto browser = Browser();
  auto node = Node(kA);
  const std::string sid = Sid(1);
  Open(*browser, *node, kA, "s", sid);
  // The browser's socket has joined its node's strand (whatever I/O thread each arrived on), so
  // these frames pass from one socket to the other on one thread.
  auto open = relay_->state()->sessionsOf(kWS);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0]->browser->Executor() == open[0]->node->ws->Executor());
  node->Say(json::object({{"op", "stream"}, {"sid", sid}, {"count", 1000}}));
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "DATA %08x", i);
    want.emplace_back(hex);
  }
  want.push_back("CLOSE code=normal reason=done");
  want.push_back("close 1000 session closing");
  std::vector<std::string> got;
  while (true) {
    json::value e = browser->Await(ById("s"));
    if (e.is_null()) break;
    got.push_back(Summary(e.as_object()));
    if (Is(e.at("event"), "close")) break;
  }
  EXPECT_EQ(got, want);
}

TEST_F(SessionPeerTest, AnotherNodeSendingTheSidIsAnsweredNotFoundAndReachesNoBrowser) {
  auto browser = Browser();
  auto owner = Node(kA);
  auto intruder = Node(kB);
  const std::string sid = Sid(1);
  Open(*browser, *owner, kA, "s", sid);
  Send(*intruder, 3, sid, "696e747275646572");
  EXPECT_EQ(NodeSaw(*intruder, sid), (std::vector<std::string>{"session_closed not_found"}));
  // The owner's frame after it is the browser's next.
  Send(*owner, 3, sid, "6f776e6572");
  json::value next = browser->Await(ById("s"));
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(Summary(next.as_object()), "DATA 6f776e6572");
}

TEST_F(SessionPeerTest, ChromiumOpensUnderItsOwnHostAndIsRefusedAcrossHosts) {
  BRIMOTH_REQUIRE_PEER(WhyNoChromium());
  auto node = Node(kA);
  const std::string sid = Sid(1);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string ticket, Ticket(kA, sid));
  const std::string port = std::to_string(port_);
  const std::string query = "/page?ws=localhost:" + port + "&ticket=" + ticket;
  // The refused page first: the refusal comes before the ticket is looked at.
  Peer chromium({kPython, BRIMOTH_RELAY_TESTDATA "/chromium_peer.py",
                 "http://127.0.0.1:" + port + query, "http://localhost:" + port + query});

  json::value across = chromium.Next(120s);
  ASSERT_TRUE(across.is_object()) << Str(across);
  EXPECT_EQ(Str(across.at("result")), R"({"code":1006,"open":false})");
  bool saw403 = false;
  for (const auto& line : across.at("console").as_array()) {
    saw403 |= line.as_string().find("Unexpected response code: 403") != json::string::npos;
  }
  EXPECT_TRUE(saw403) << Str(across.at("console"));

  json::value same = chromium.Next(120s);
  ASSERT_TRUE(same.is_object()) << Str(same);
  EXPECT_EQ(Str(same.at("result")), R"({"open":true,"protocol":"brimoth-session-v1"})");
  EXPECT_TRUE(node->Await(OfSid("session_open", sid)).is_object());
  std::lock_guard lk(mu_);
  ASSERT_EQ(sessionAnswers_.size(), 2u);
  EXPECT_EQ(sessionAnswers_[0], 403);
}

}  // namespace session_peer_test
}  // namespace
}  // namespace brimoth::relay
