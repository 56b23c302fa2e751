// Browser terminal sessions against peers of another make and PostgreSQL: browsers on npm's
// `ws`, nodes on Debian's python3-websockets, and headless Chromium for the same-host rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/central/relay/peer_test.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store_testing.hpp"
#include "src/net/server.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::relay {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PeerProcess;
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
  if (ev == "close") {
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

PeerProcess::Pred ById(std::string id) {
  return [id](const json::object& e) { return e.contains("id") && Is(e.at("id"), id); };
}
PeerProcess::Pred OfSid(std::string event, std::string sid) {
  return [event, sid](const json::object& e) {
    return Is(e.at("event"), event) && Is(e.at("sid"), sid);
  };
}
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
    c.repository = repo_;
    c.clock = &clock_;
    relay_ = *Relay::New(std::move(c));
    net::ServerOptions o;
    o.handler = [this, r = relay_](net::ResponseWriter& w, net::Request& req) {
      if (req.path == "/v1/node") return r->HandleNodeWebSocket(w, req);
      if (req.path == "/v1/session") {
        r->HandleSessionWebSocket(w, req);
        std::lock_guard lk(mu_);
        sessionAnswers_.push_back(w.StatusCode());
        return;
      }
      if (req.path == "/page") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        return w.Write(page_);
      }
      w.WriteHeader(404);
    };
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = l->Port();
    server_ = std::make_unique<net::Server>(std::move(o));
    ASSERT_TRUE(server_->Start(std::move(*l)));
  }
  void TearDown() override {
    if (relay_) (void)relay_->Close(Context::Background());  // always Ok
    server_.reset();
    relay_.reset();
    StoreTest::TearDown();
  }
  void Append(const std::string& entry, bool genesis = false) {
    auto r = auth_->AppendTrustEntry(bg_, kWS, "u_1", entry, genesis, &clock_);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A fresh ticket of `user` for a session `sid` (hex) on node `n`.
  std::string Ticket(std::uint32_t n, const std::string& sid, const std::string& user = "u_1") {
    const std::string text = "ticket-" + std::to_string(++tickets_) + "-" + sid;
    const auto digest = crypto::Sha256(text);
    EXPECT_TRUE(repo_->CreateTicket(bg_, Bytes(digest.begin(), digest.end()), user, Key(n).NodeID(),
                                    *enc::DecodeHex(sid), clock_.Now() + 60s));
    return text;
  }

  std::unique_ptr<PeerProcess> Browser() {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", kBrowserDir + "/browser.mjs",
                                 "ws://127.0.0.1:" + std::to_string(port_)});
  }
  // A node of key `n`, authenticated; `small` gives it a small receive buffer.
  std::unique_ptr<PeerProcess> Node(std::uint32_t n, bool small = false) {
    std::vector<std::string> args{kPython, BRIMOTH_RELAY_TESTDATA "/session_node.py",
                                  std::to_string(port_), Key(n).NodeID(), std::to_string(n)};
    if (small) args.push_back("small");
    auto p = std::make_unique<PeerProcess>(std::move(args));
    EXPECT_EQ(Str(p->Next()), R"({"event":"auth_ok"})") << "node " << n;
    return p;
  }

  // Opens browser socket `id` with a fresh ticket and waits until the node has the session.
  void Open(PeerProcess& browser, PeerProcess& node, std::uint32_t n, const std::string& id,
            const std::string& sid, const std::string& user = "u_1") {
    browser.Say(json::object(
        {{"op", "open"},
         {"sockets", json::array{json::object{{"id", id}, {"ticket", Ticket(n, sid, user)}}}}}));
    json::value opened = browser.Await(ById(id));
    ASSERT_TRUE(opened.is_object()) << id;
    ASSERT_EQ(Summary(opened.as_object()), "open brimoth-session-v1") << id;
    json::value started = node.Await(OfSid("session_open", sid));
    ASSERT_TRUE(started.is_object()) << id << ": the node never got session_open";
    EXPECT_EQ(Str(started.at("device_id")), "");
  }

  static void Send(PeerProcess& node, int type, const std::string& sid, std::string_view hex) {
    node.Say(json::object({{"op", "send"}, {"type", type}, {"sid", sid}, {"payload", hex}}));
  }

  ManualClock clock_{T0 + 1h};
  ChainBuilder b_{std::string(kWS), T0};
  std::optional<store::AuthRepository> auth_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<net::Server> server_;
  std::uint16_t port_ = 0;
  std::string page_;
  int tickets_ = 0;
  std::mutex mu_;
  std::vector<int> sessionAnswers_;  // guarded by mu_: statuses of /v1/session requests
};

TEST_F(SessionPeerTest, ChromiumOpensUnderItsOwnHostAndIsRefusedAcrossHosts) {
  BRIMOTH_REQUIRE_PEER(WhyNoChromium());
  auto node = Node(kA);
  const std::string sid = Sid(1), ticket = Ticket(kA, sid);
  const std::string port = std::to_string(port_);
  const std::string query = "/page?ws=localhost:" + port + "&ticket=" + ticket;
  // The refused page first: the refusal comes before the ticket is looked at.
  PeerProcess chromium({kPython, BRIMOTH_RELAY_TESTDATA "/chromium_peer.py",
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
  std::lock_guard lk(mu_);
  ASSERT_EQ(sessionAnswers_.size(), 2u);
  EXPECT_EQ(sessionAnswers_[0], 403);
}

}  // namespace
}  // namespace brimoth::relay
