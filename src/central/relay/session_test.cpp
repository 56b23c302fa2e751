// Browser terminal sessions over loopback sockets and PostgreSQL: the opening refusals, the
// relay both ways, the caps, the ends of a session and what each side is told.
#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/relay/testing/server.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/ws_client.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/wire/control.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {
namespace {
namespace session_test {

using namespace std::chrono_literals;
using net::testing::ErrPeerClosed;
using net::testing::WsClient;
using net::testing::WsClientOptions;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

// SetUp creates this workspace with u_1 as its sole member; the suspension query and the usage
// counts in the tests refer to the same id.
constexpr std::string_view kWS = "w_01RELAYSESSIONWORKSPACE000";
const Time T0 = FromUnixSeconds(1'767'261'600);  // 2026-01-01T10:00:00Z

// Each value is the number TestKey::FromNumber builds a key from. kRoot and kRecovery start the
// trust chain, kA to kC are nodes added to it, and kRemoved gets a node row marked removed but no
// chain entry.
enum : std::uint32_t { kRoot = 1, kRecovery = 2, kA = 20, kB = 21, kC = 22, kRemoved = 23 };
// The mutex guards the shared map. The returned reference outlives the lock because std::map
// elements do not move on insertion and nothing is erased here.
const TestKey& Key(std::uint32_t n) {
  static std::mutex mu;
  static std::map<std::uint32_t, TestKey> keys;
  std::lock_guard lk(mu);
  return keys.try_emplace(n, TestKey::FromNumber(n)).first->second;
}

// Builds a message as a browser sends it: one type byte, then the payload, with no sid.
// Frame(DATA, "up") is the three bytes 03 'u' 'p'. Node messages carry the 16-byte sid between the
// two, which TestNode::Send adds.
std::string Frame(wire::FrameType t, std::string_view payload) {
  return std::string(1, static_cast<char>(t)) + std::string(payload);
}
// Writes the CBOR by hand, so the expected bytes do not depend on the encoder under src/wire. The
// head a2 opens a map of two pairs, and the shorter key "code" goes before "reason".
std::string ClosePayload(std::string_view code, std::string_view reason) {
  // {"code": code, "reason": reason}, canonical
  auto text = [](std::string_view s) {
    // The length sits in the head byte itself: "code" becomes 64 followed by its four letters.
    // CBOR allows that form up to 23 bytes, so a longer code or reason would need a separate
    // length byte.
    return std::string(1, static_cast<char>(0x60 + s.size())) + std::string(s);
  };
  return "\xa2" + text("code") + text(code) + text("reason") + text(reason);
}

// What a browser read: "frame:<type>:<payload>", "relay_err:<code>:<msg>", "closed:<code>:<why>".
std::string Seen(WsClient& c, std::chrono::milliseconds timeout = 10s) {
  // Each call consumes one message or the end of the connection, so successive calls check order
  // as well as content. A timeout or other read failure comes back as "error:" text and fails the
  // comparison instead of stopping the test.
  auto f = c.Read(timeout);
  if (!f) {
    if (f.error().Is(ErrPeerClosed)) {
      return "closed:" + std::to_string(c.CloseCode()) + ":" + c.CloseReason();
    }
    return "error:" + f.error().Message();
  }
  if (f->kind != net::testing::WsFrame::kBinary) return "text:" + f->data;
  // The payload starts after the type byte. A RELAY_ERR whose payload does not decode falls
  // through and is reported as a plain "frame:" string, so it cannot match an expected
  // "relay_err:".
  if (!f->data.empty() && f->data[0] == static_cast<char>(wire::FrameType::RELAY_ERR)) {
    auto e = wire::DecodeRelayErrorPayload(AsBytes(f->data).subspan(1));
    if (e) return "relay_err:" + e->code + ":" + e->msg;
  }
  return "frame:" + std::to_string(static_cast<int>(f->data[0])) + ":" + f->data.substr(1);
}

// A node agent speaking the control protocol over a plain test client.
class TestNode {
 public:
  // What the node read: "open:<sid>", "closed:<sid>:<code>", "frame:<type>:<sid>:<payload>",
  // "ended:<code>:<reason>".
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    // Sids appear in the result as 16 raw random bytes, which may include a colon or a zero byte.
    // Take them out by position rather than by splitting the string at colons.
    auto f = ws->Read(timeout);
    if (!f) {
      if (f.error().Is(ErrPeerClosed)) {
        return "ended:" + std::to_string(ws->CloseCode()) + ":" + ws->CloseReason();
      }
      return "error:" + f.error().Message();
    }
    // Control messages must be told apart by the type byte first: they have no sid after that
    // byte, and cutting one up as a session frame would take part of its body for a sid.
    if (!f->data.empty() && f->data[0] == static_cast<char>(wire::FrameType::CONTROL)) {
      auto m = wire::DecodeControlFrame(AsBytes(f->data));
      if (!m) return "bad control";
      if (auto* o = std::get_if<wire::SessionOpenMessage>(&*m)) {
        // The device id follows the last colon. Sessions opened in these tests have none, so the
        // expected string ends in a bare colon, as in "open:<sid>:".
        return "open:" + std::string(AsText(o->SID)) + ":" + o->DeviceID;
      }
      if (auto* c = std::get_if<wire::SessionClosedMessage>(&*m)) {
        return "closed:" + std::string(AsText(c->SID)) + ":" + c->Code;
      }
      return "control";
    }
    // 17 is the type byte plus the 16-byte sid. A frame of exactly 17 bytes is valid and yields an
    // empty payload.
    if (f->data.size() < 17) return "short";
    return "frame:" + std::to_string(static_cast<int>(f->data[0])) + ":" + f->data.substr(1, 16) +
           ":" + f->data.substr(17);
  }
  // The sid is written as given, without a length check, so callers must pass the 16 raw bytes
  // that Ticket handed out.
  Status Send(wire::FrameType t, std::string_view sid, std::string_view payload) {
    return ws->Send(std::string(1, static_cast<char>(t)) + std::string(sid) + std::string(payload));
  }
  Status SendControl(const wire::ControlMessage& m) {
    auto f = wire::EncodeControlFrame(m);
    if (!f) return Fail(f.error());
    return ws->Send(AsText(*f));
  }
  // Empty until ConnectNode fills it; the other methods use it without a null check.
  std::unique_ptr<WsClient> ws;
};

// Runs a real relay on a loopback port against the test database. Tests mint tickets straight into
// the relay's repository, connect clients as nodes and browsers, and compare what each side reads
// as strings. Handshake, ticket and open must come in that order, which ConnectNode, Ticket,
// Browser and Open take care of.
class SessionTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp may skip or fail, and returning from it does not stop this function, so the
    // state has to be checked before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string ws(kWS);
    // u_2 exists but joins no workspace, which gives the refusal test a valid user whose ticket
    // must be answered with "forbidden".
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + ws + "', 'a')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + ws + "', 'u_1')");
    for (auto n : {kA, kB, kC, kRemoved}) {
      Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
          Key(n).NodeID() + "', '" + ws + "', 'n', 'mh', '{}')");
    }
    Sql("UPDATE nodes SET removed_at = now() WHERE node_id = '" + Key(kRemoved).NodeID() + "'");
    // The relay takes trust from the stored chain, so the nodes need entries there besides their
    // rows in the nodes table.
    store::AuthRepository auth(store());
    ChainBuilder b{ws, T0};
    auto append = [&](const std::string& entry, bool genesis = false) {
      // ASSERT_THAT returns from the enclosing function, here the lambda, which therefore has to
      // return void.
      auto r = auth.AppendTrustEntry(bg_, kWS, "u_1", entry, genesis, &clock_);
      ASSERT_THAT(r, IsOk());
    };
    // The genesis entry has to come first: it names the root key, and that key signs each node
    // addition after it.
    append(b.Genesis(Key(kRoot), Key(kRecovery)), true);
    for (auto n : {kA, kB, kC}) append(b.AddNode(AsDevice(Key(kRoot)), Key(n)));

    // The fixture keeps the same repository that the relay gets, so a ticket stored by Ticket is
    // found when a browser presents it.
    repo_ = NewStoreRepositoryAdapter(store::NewRelayRepository(store()));
    Config c;
    c.repository = repo_;
    // The relay holds a pointer to the fixture's clock, so clock_ has to stay alive as long as the
    // relay does.
    c.clock = &clock_;
    server_.Start(
        std::move(c),
        [](Relay& r, net::ResponseWriter& w, net::Request& req) {
          if (req.path == "/v1/node") return r.HandleNodeWebSocket(w, req);
          r.HandleSessionWebSocket(w, req);
        },
        [this](Relay::State::nodeTimers& t) { Tune(t); });
    relay_ = server_.relay;
    port_ = server_.port;
  }
  // Hook for a derived fixture to shorten the relay's timers. It is called through the server's
  // start in SetUp, when the object is fully constructed, so the override is the one that runs.
  virtual void Tune(Relay::State::nodeTimers&) {}
  void TearDown() override {
    // Undoes SetUp in reverse: the fixture drops its relay reference, the server stops, and the
    // database goes last because the relay works on it.
    relay_.reset();
    server_.Stop();
    StoreTest::TearDown();
  }

 public:
  // A node of the chain, authenticated.
  Result<TestNode> ConnectNode(std::uint32_t n, int receive_buffer = 0) {
    // Plays the node's side of the login in full: read the challenge, sign its nonce, send
    // node_auth and wait for auth_ok. Reading auth_ok here means the first message a test gets
    // from Next belongs to the test.
    TestNode node;
    WsClientOptions o;
    o.receive_buffer = receive_buffer;
    o.subprotocols = {std::string(kNodeSubprotocol)};
    BRIMOTH_ASSIGN_OR_RETURN(node.ws, WsClient::Connect(port_, "/v1/node", o));
    BRIMOTH_ASSIGN_OR_RETURN(auto challenge, node.ws->Read());
    BRIMOTH_ASSIGN_OR_RETURN(auto m, wire::DecodeControlFrame(AsBytes(challenge.data)));
    const auto* ch = std::get_if<wire::ChallengeMessage>(&m);
    if (ch == nullptr) return Fail(Error::New("test: the node got no challenge"));
    // The time is cut to milliseconds once and used twice, as RFC 3339 text in the signed part and
    // as a number in the message. Both then name the same instant.
    const std::int64_t ts = UnixMillis(clock_.Now());
    // Boost.JSON writes members in insertion order, so the signed text has node_id, nonce and ts
    // in that order. The signature covers those exact bytes, and reordering these lines would
    // change them.
    boost::json::object signedPart;
    signedPart["node_id"] = Key(n).NodeID();
    signedPart["nonce"] = enc::Base64URL(ch->Nonce);
    signedPart["ts"] = FormatRFC3339(FromUnixMillis(ts));
    // Sign returns base64url text while the message carries the raw signature bytes, hence the
    // decoding.
    auto sig = enc::DecodeBase64URL(Key(n).Sign("node-auth", boost::json::serialize(signedPart)));
    if (!sig) return Fail(Error::New("test: the node's signature is not base64url"));
    BRIMOTH_RETURN_IF_ERROR(node.SendControl(wire::NodeAuthMessage{
        Key(n).NodeID(), static_cast<std::uint64_t>(ts), ch->Nonce, 1, "1.0.0", *sig}));
    BRIMOTH_ASSIGN_OR_RETURN(auto ok, node.ws->Read());
    BRIMOTH_ASSIGN_OR_RETURN(auto okm, wire::DecodeControlFrame(AsBytes(ok.data)));
    if (!std::holds_alternative<wire::AuthOKMessage>(okm)) {
      return Fail(Error::New("test: the node got no auth_ok"));
    }
    return node;
  }

  // A ticket of `user` for node `n`, with a fresh sid; valid for 60 s from the relay's clock.
  std::string Ticket(std::string_view user, std::uint32_t n, std::string* sid = nullptr,
                     Duration life = 60s) {
    // The browser presents this text, and the repository is given its SHA-256. The hash is taken
    // over the base64url text, not over the 32 random bytes behind it.
    std::string text = enc::Base64URL(crypto::RandomBytes(32));
    auto d = crypto::Sha256(text);
    // The sid is chosen with the ticket, before any session exists, so a test knows which sid the
    // node should be told about.
    Bytes s = crypto::RandomBytes(16);
    if (sid) *sid = std::string(AsText(s));
    // Writing through the repository passes by the ticket endpoint, so a test can mint tickets for
    // a non-member, a removed node or, with a negative life such as -1s, a time already past.
    EXPECT_TRUE(repo_->CreateTicket(bg_, Bytes(d.begin(), d.end()), user, Key(n).NodeID(), s,
                                    clock_.Now() + life));
    return text;
  }
  // Success here means that the connection was made, not that a session opened: a refused ticket
  // also upgrades, and the refusal is read afterwards as a frame.
  Result<std::unique_ptr<WsClient>> Browser(std::string_view ticket, int receive_buffer = 0) {
    WsClientOptions o;
    o.receive_buffer = receive_buffer;
    o.subprotocols = {std::string(kSessionSubprotocol)};
    // The ticket goes into the query unescaped, which works because the base64url alphabet has no
    // characters that need escaping there.
    return WsClient::Connect(port_, "/v1/session?ticket=" + std::string(ticket), o);
  }
  // A browser whose session the node saw open.
  Result<std::unique_ptr<WsClient>> Open(TestNode& node, std::uint32_t n, std::string* sid,
                                         int receive_buffer = 0) {
    // The sid pointer is dereferenced below and must not be null. The session always belongs to
    // u_1, so each call counts towards that user's cap.
    BRIMOTH_ASSIGN_OR_RETURN(auto b, Browser(Ticket("u_1", n, sid), receive_buffer));
    EXPECT_EQ(b->Subprotocol(), kSessionSubprotocol);
    // Reads the node's next message, so nothing else may be waiting for that node. Once it
    // matches, the relay has announced the session and frames can be sent under the sid.
    EXPECT_EQ(node.Next(), "open:" + *sid + ":");
    return b;
  }

  // No test moves this clock, so ticket lifetimes do not run out during a slow run. Socket waits
  // and ping timers pass in real time.
  ManualClock clock_{T0 + 1h};
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<Relay> relay_;
  testing::RelayServer server_;
  std::uint16_t port_ = 0;
};

TEST_F(SessionTest, OpeningRefusalsWriteOneRelayErrorThenDisconnect) {
  // Without a ticket the request is refused before the upgrade. Connect still succeeds, and the
  // answer is an ordinary HTTP status and body.
  for (const char* path : {"/v1/session", "/v1/session?ticket=", "/v1/session?other=x"}) {
    auto c = WsClient::Connect(port_, path);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->HttpStatus(), 400) << path;
    EXPECT_EQ((*c)->Body(), "missing ticket\n") << path;
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  std::string sid;
  const std::string used = Ticket("u_1", kA, &sid);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto first, Browser(used));
  // Waiting for the open makes sure the ticket has been consumed before the cases below present it
  // again.
  ASSERT_EQ(a.Next(), "open:" + sid + ":");
  struct Case {
    std::string ticket, want;
  };
  // The last case needs kB to be a valid node of the chain with no connection, so that being
  // offline is its one reason for refusal.
  const std::vector<Case> cases = {
      {"unknown", "relay_err:ticket_invalid:ticket invalid, expired, or already used"},
      {used, "relay_err:ticket_invalid:ticket invalid, expired, or already used"},
      {Ticket("u_1", kA, nullptr, -1s),
       "relay_err:ticket_invalid:ticket invalid, expired, or "
       "already used"},
      {Ticket("u_2", kA), "relay_err:ticket_invalid:forbidden"},
      {Ticket("u_1", kRemoved), "relay_err:ticket_invalid:node removed"},
      {Ticket("u_1", kB), "relay_err:node_offline:node offline"},
  };
  for (const auto& c : cases) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Browser(c.ticket));
    EXPECT_EQ(b->Subprotocol(), kSessionSubprotocol);
    EXPECT_EQ(Seen(*b), c.want);
    EXPECT_EQ(Seen(*b), "closed:1000:disconnect") << c.want;
  }
  // The node's key is not checked here: the ticket endpoint did when it issued the ticket.
  Sql("UPDATE nodes SET key_expires_at = now() - interval '1 day' WHERE node_id = '" +
      Key(kA).NodeID() + "'");
  // Opening on the same node also shows that no refusal above reached it: the next message it
  // reads must be this session's open.
  std::string expiredKeySid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto expiredKey, Open(a, kA, &expiredKeySid));
  // A workspace the operator suspended opens no session.
  relay_->SetSuspendedQuery([](std::string_view ws) { return ws == kWS; });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto suspended, Browser(Ticket("u_1", kA)));
  EXPECT_EQ(Seen(*suspended), "relay_err:ticket_invalid:forbidden");
  EXPECT_EQ(Seen(*suspended), "closed:1000:disconnect");
  // Every ticket consumed stays spent, refused or not: only the expired one never was.
  EXPECT_EQ(Count("SELECT count(*) FROM relay_tickets WHERE used_at IS NULL"), 1);
}

TEST_F(SessionTest, OneTicketOnTwoSocketsOpensOneSession) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  std::string sid;
  const std::string ticket = Ticket("u_1", kA, &sid);
  // The barrier releases both threads together, so the two requests compete for the one ticket.
  std::barrier start(2);
  std::unique_ptr<WsClient> browsers[2];
  std::thread ts[2];
  for (int i = 0; i < 2; ++i) {
    ts[i] = std::thread([&, i] {
      start.arrive_and_wait();
      BRIMOTH_ASSERT_OK_AND_ASSIGN(browsers[i], Browser(ticket));
    });
  }
  for (auto& t : ts) t.join();
  // A failed ASSERT inside a thread ends just that thread's lambda, so the result is checked again
  // here before the pointers are used.
  for (const auto& b : browsers) ASSERT_NE(b, nullptr);
  ASSERT_EQ(a.Next(), "open:" + sid + ":");
  // Gives the winning browser something to read; it would otherwise wait for the timeout. Either
  // thread may win, so the two results are compared as a multiset.
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "hi"));
  std::multiset<std::string> seen;
  for (auto& b : browsers) seen.insert(Seen(*b));
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      "frame:3:hi",
                      "relay_err:ticket_invalid:ticket invalid, expired, or already used"}));
}

TEST_F(SessionTest, FramesRelayBothWaysUnderTheSessionsSidAndAreCounted) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(a, kA, &sid));
  // Passed over: RELAY_ERR from a browser, text, empty, a control type, a CLOSE without its map.
  auto relayErr = wire::EncodeRelayErrorPayload("node_offline", "x");
  ASSERT_TRUE(relayErr);
  ASSERT_TRUE(b->Send(Frame(wire::FrameType::RELAY_ERR, AsText(*relayErr))));
  // Its first byte is the DATA type, so what rules it out is being a text message rather than a
  // binary one.
  ASSERT_TRUE(b->Send("\x03text", false));
  ASSERT_TRUE(b->Send(""));
  ASSERT_TRUE(b->Send(std::string("\x10\xa0", 2)));
  ASSERT_TRUE(b->Send(Frame(wire::FrameType::CLOSE, "\x01")));
  ASSERT_TRUE(b->Send(Frame(wire::FrameType::HS1, "hs1")));
  // Shows that the five messages before it were dropped without ending the session: HS1 was sent
  // last and is the first thing the node reads.
  EXPECT_EQ(a.Next(), "frame:1:" + sid + ":hs1");
  ASSERT_TRUE(b->Send(Frame(wire::FrameType::DATA, "up")));
  EXPECT_EQ(a.Next(), "frame:3:" + sid + ":up");

  ASSERT_TRUE(a.Send(wire::FrameType::HS2, sid, "hs2"));
  EXPECT_EQ(Seen(*b), "frame:2:hs2");
  // Leaves room for the type byte and the sid, so the node's message is exactly kMaxFrameSize
  // bytes long, the largest that must still pass.
  const std::string largest(kMaxFrameSize - 17, 'x');
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, largest));
  EXPECT_EQ(Seen(*b), "frame:3:" + largest);
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, ""));
  EXPECT_EQ(Seen(*b), "frame:3:");

  const std::string close = ClosePayload("normal", "client_close");
  ASSERT_TRUE(b->Send(Frame(wire::FrameType::CLOSE, close)));
  EXPECT_EQ(a.Next(), "frame:4:" + sid + ":" + close);
  EXPECT_EQ(a.Next(), "closed:" + sid + ":closed");
  EXPECT_EQ(Seen(*b), "closed:1000:session closing");
  // A frame for the closed sid is refused; its answer comes after every count of the reader.
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "late"));
  EXPECT_EQ(a.Next(), "closed:" + sid + ":not_found");

  // Usage is written to the table by the flush, so the rows have to be read after it.
  ASSERT_TRUE(relay_->Usage().Flush(bg_));
  const std::string where = " FROM relay_usage WHERE workspace_id = '" + std::string(kWS) + "'";
  // Upward bytes are whole browser messages without a sid: "hs1" is 4, "up" is 3 and the CLOSE is
  // 1 + 33, together 41. The messages passed over add nothing.
  EXPECT_EQ(Count("SELECT bytes_up" + where), 4 + 3 + 1 + static_cast<std::int64_t>(close.size()));
  // Downward bytes are whole node messages with their 17-byte header: 20 for "hs2", 70000 for the
  // largest and 17 for the empty one, together 70037. The late frame is not counted.
  EXPECT_EQ(Count("SELECT bytes_down" + where), (17 + 3) + 70000 + 17);
}

TEST_F(SessionTest, EachEndTellsTheBrowserAndTheNodeWhatTheyShouldSee) {
  struct Case {
    std::string name;
    std::function<void(SessionTest&, TestNode&, WsClient&, const std::string&)> act;
    std::vector<std::string> browser;  // what the browser reads, in order
    std::vector<std::string> node;     // what the node reads before the probe's answer
    bool nodeEnds = false;             // the node connection ends (so no probe)
  };
  const std::string close = ClosePayload("exit", "status 0");
  const std::vector<Case> cases = {
      {"browser CLOSE",
       [&](SessionTest&, TestNode&, WsClient& b, const std::string&) {
         ASSERT_TRUE(b.Send(Frame(wire::FrameType::CLOSE, close)));
       },
       {"closed:1000:session closing"},
       {"frame:4:<sid>:" + close, "closed:<sid>:closed"}},
      {"browser drops",
       [](SessionTest&, TestNode&, WsClient& b, const std::string&) { b.Drop(); },
       {},
       {"closed:<sid>:closed"}},
      {"node CLOSE",
       [&](SessionTest&, TestNode& n, WsClient&, const std::string& sid) {
         ASSERT_TRUE(n.Send(wire::FrameType::CLOSE, sid, close));
       },
       {"frame:4:" + close, "closed:1000:session closing"},
       {}},
      {"node session_closed",
       [](SessionTest&, TestNode& n, WsClient&, const std::string& sid) {
         ASSERT_TRUE(n.SendControl(wire::SessionClosedMessage{Bytes(sid.begin(), sid.end()), "x"}));
       },
       {"closed:1000:session closing"},
       {}},
      {"node connection closes",
       [](SessionTest&, TestNode& n, WsClient&, const std::string&) {
         ASSERT_TRUE(n.ws->Close(1000, "bye"));
       },
       {"relay_err:node_offline:node disconnected", "closed:1000:session closing"},
       {},
       true},
      {"node connection replaced",
       [](SessionTest& t, TestNode&, WsClient&, const std::string&) {
         BRIMOTH_ASSERT_OK_AND_ASSIGN(auto again, t.ConnectNode(kA));
       },
       {"relay_err:node_offline:node disconnected", "closed:1000:session closing"},
       {"ended:1000:node closing"},
       true},
  };
  // The table is built before any sid exists, so it holds the five-character placeholder "<sid>",
  // which is replaced once the session is open.
  auto subst = [](std::string s, const std::string& sid) {
    if (auto at = s.find("<sid>"); at != std::string::npos) s.replace(at, 5, sid);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case logs in as kA again, so no case depends on the connection the previous one used
    // or ended.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto node, ConnectNode(kA));
    std::string sid;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(node, kA, &sid));
    c.act(*this, node, *b, sid);
    for (const auto& want : c.browser) EXPECT_EQ(Seen(*b), want);
    for (const auto& want : c.node) EXPECT_EQ(node.Next(), subst(want, sid));
    if (!c.nodeEnds) {
      // The probe: its answer comes next, so nothing else was sent to the node before it.
      ASSERT_TRUE(node.Send(wire::FrameType::DATA, sid, "probe"));
      EXPECT_EQ(node.Next(), "closed:" + sid + ":not_found");
    }
  }

  // Shutdown: sessions first, then nodes.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto node, ConnectNode(kA));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(node, kA, &sid));
  // Close waits for the closing handshakes, which the peers answer as they read.
  std::thread closing([&] { (void)relay_->Close(bg_); });  // always Ok
  // These checks are EXPECT and not ASSERT because returning before the join would destroy a
  // running std::thread, which terminates the program.
  EXPECT_EQ(Seen(*b), "closed:1000:session closing");
  EXPECT_EQ(node.Next(), "ended:1000:node closing");
  closing.join();
}

TEST_F(SessionTest, CapsOfSixteenPerNodeAndThirtyTwoPerUser) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  constexpr int kOpens = 40;
  std::vector<std::string> tickets(kOpens);
  // Tickets are stored before the threads start, so the threads compete over opening sessions and
  // not over creating tickets.
  for (auto& t : tickets) t = Ticket("u_1", kA);
  std::vector<std::unique_ptr<WsClient>> browsers(kOpens);
  {
    std::barrier start(kOpens);
    std::vector<std::thread> ts;
    for (int i = 0; i < kOpens; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        BRIMOTH_ASSERT_OK_AND_ASSIGN(browsers[i], Browser(tickets[i]));
      });
    }
    for (auto& t : ts) t.join();
  }
  for (const auto& b : browsers) ASSERT_NE(b, nullptr);
  std::vector<std::string> opened;
  for (int i = 0; i < 16; ++i) {
    auto got = a.Next();
    ASSERT_TRUE(got.starts_with("open:")) << got;
    // "open:" takes five characters and the raw sid the next 16.
    opened.push_back(got.substr(5, 16));
  }
  // Which 16 browsers got in differs from run to run. One frame per opened sid lets every browser
  // read exactly one thing, either the data or its refusal, and 16 + 24 accounts for all 40.
  for (const auto& sid : opened) ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "in"));
  std::map<std::string, int> seen;
  for (auto& b : browsers) ++seen[Seen(*b)];
  EXPECT_EQ(seen, (std::map<std::string, int>{
                      {"frame:3:in", 16},
                      {"relay_err:rate_limited:node concurrent session limit reached", 24}}));

  // The user's 33rd session, on a third node, is refused; one closing makes room again.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto bNode, ConnectNode(kB));
  // The clients are kept because a browser that goes away ends its session. These 16 and the 16 on
  // kA bring the user to 32.
  std::vector<std::unique_ptr<WsClient>> more;
  for (int i = 0; i < 16; ++i) {
    std::string sid;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(bNode, kB, &sid));
    more.push_back(std::move(b));
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto c, ConnectNode(kC));
  // kC has no sessions yet, so the node cap cannot be what refuses this one.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto refused, Browser(Ticket("u_1", kC)));
  EXPECT_EQ(Seen(*refused), "relay_err:rate_limited:user concurrent session limit reached");
  ASSERT_TRUE(more.back()->Send(Frame(wire::FrameType::CLOSE, ClosePayload("normal", "x"))));
  EXPECT_EQ(Seen(*more.back()), "closed:1000:session closing");
  // Reading the frame and the notice first puts the next open after the relay has told the node
  // that the session ended.
  EXPECT_TRUE(bNode.Next().starts_with("frame:4:"));
  EXPECT_TRUE(bNode.Next().starts_with("closed:"));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto admitted, Open(c, kC, &sid));
}

TEST_F(SessionTest, NodeOutputBeforeItsCloseReachesTheBrowserInOrder) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(a, kA, &sid));
  // The browser reads nothing until the node is done: the large frames fill the socket
  // buffers, so some of them still wait in the session's queue when the CLOSE arrives. They
  // stay under the queue's byte budget (1 MiB) whatever the buffers hold, so none waits for
  // room.
  constexpr int kSmall = 1000, kLarge = 16;
  // The payloads total 1000 * 32 + 16 * 60000 = 992000 bytes, and 1009272 with 17 bytes of header
  // each, against a budget of 1048576. Raising either count or size can break that.
  auto payload = [](int i) {
    std::string p = "seq " + std::to_string(i) + " ";
    // Pads or extends with a letter that changes with i. The number at the front stays whole,
    // since "seq 999 " has 8 characters and the shorter size is 32.
    p.resize(i < kSmall ? 32 : 60000, static_cast<char>('a' + i % 26));
    return p;
  };
  for (int i = 0; i < kSmall + kLarge; ++i) {
    ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, payload(i))) << i;
  }
  const std::string close = ClosePayload("exit", "status 0");
  ASSERT_TRUE(a.Send(wire::FrameType::CLOSE, sid, close));
  for (int i = 0; i < kSmall + kLarge; ++i) {
    auto got = Seen(*b);
    // Compares inside ASSERT_TRUE and prints 40 characters, so a failure does not dump 60000
    // bytes.
    ASSERT_TRUE(got == "frame:3:" + payload(i)) << "frame " << i << ": " << got.substr(0, 40);
  }
  EXPECT_EQ(Seen(*b), "frame:4:" + close);
  EXPECT_EQ(Seen(*b), "closed:1000:session closing");
  // No notice to the node after its own CLOSE.
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "probe"));
  EXPECT_EQ(a.Next(), "closed:" + sid + ":not_found");
}

TEST_F(SessionTest, AnotherNodesSidIsNotFoundAndReachesNoBrowser) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto other, ConnectNode(kB));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(a, kA, &sid));
  ASSERT_TRUE(other.Send(wire::FrameType::DATA, sid, "crossed"));
  // Waiting for the refusal means the relay has dealt with the crossed frame before the owner
  // sends. If it had leaked to the browser, it would be read ahead of "own".
  EXPECT_EQ(other.Next(), "closed:" + sid + ":not_found");
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "own"));
  EXPECT_EQ(Seen(*b), "frame:3:own");
}

// A hop that stays full for 100 ms ends the session; nothing before the end is dropped. The
// stalled side never reads, so its queue fills well within the writer's 5 s.
TEST_F(SessionTest, AFullHopEndsTheSessionAndTellsBothSides) {
  const std::string big(60000, 'b');
  {
    SCOPED_TRACE("to a browser that reads nothing");
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
    std::string sid;
    // The small receive buffer makes the stalled browser push back on the relay after little data.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(a, kA, &sid, 4096));
    // The node hears of the end while it still sends; frames after it are answered not_found.
    std::string notice;
    for (int i = 0; i < 1000 && notice.empty(); ++i) {
      ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, big));
      // Drains all that has arrived, and stops when 5 ms pass without a message. Reading between
      // sends lets the loop notice the end soon after it happens.
      for (auto f = a.ws->Read(5ms); f; f = a.ws->Read(5ms)) {
        auto m = wire::DecodeControlFrame(AsBytes(f->data));
        auto* ended = m ? std::get_if<wire::SessionClosedMessage>(&*m) : nullptr;
        ASSERT_NE(ended, nullptr);
        // not_found answers frames sent after the end, so it is skipped; the notice looked for is
        // the one with another code.
        if (ended->Code != "not_found") notice = ended->Code;
      }
    }
    EXPECT_EQ(notice, "closed");
    std::string last;
    int frames = 0;
    while ((last = Seen(*b)).starts_with("frame:3:")) ++frames;
    // Told that output was lost, not shown a normal end.
    EXPECT_EQ(last, "relay_err:rate_limited:buffer full / backpressure timeout")
        << frames << " frames before";
    EXPECT_EQ(Seen(*b), "closed:1000:session closing");
  }
  {
    SCOPED_TRACE("to a node that reads nothing");
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kB, 4096));
    std::string sid;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto b, Open(a, kB, &sid));
    // Sending needs its own thread because it can block once the relay stops reading, while the
    // main thread has to read the browser's two closing messages.
    std::thread sending([&] {
      // Until the relay stops reading this browser.
      for (int i = 0; i < 1000 && b->Send(Frame(wire::FrameType::DATA, big)); ++i) {
      }
    });
    EXPECT_EQ(Seen(*b), "relay_err:rate_limited:buffer full / backpressure timeout");
    EXPECT_EQ(Seen(*b), "closed:1000:session closing");
    // The node is not read until after this join, which keeps its hop full for the whole first
    // half.
    sending.join();
    // Everything queued before the end reaches the node, in order.
    std::string last;
    while ((last = a.Next()).starts_with("frame:3:" + sid)) {
    }
    // Two endings are accepted: the session_closed notice, or a read that fails or times out
    // without it. A frame of another kind or sid fails the check.
    EXPECT_TRUE(last.starts_with("closed:" + sid) || last.starts_with("error:")) << last;
  }
}

class SessionPingTest : public SessionTest {
 protected:
  // A silent browser is given up after about 2 s, well inside the 10 s that Seen waits. At one
  // ping per 50 ms, that leaves time for around 40 pings to the one that answers.
  void Tune(Relay::State::nodeTimers& t) override {
    t.sessionPingPeriod = 50ms;
    t.sessionPongWait = 2s;
  }
};

TEST_F(SessionPingTest, ABrowserThatAnswersNoPingIsClosedAndTheNodeTold) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto a, ConnectNode(kA));
  std::string sid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto answering, Open(a, kA, &sid));
  std::string silentSid;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto silent, Open(a, kA, &silentSid));
  silent->SetAnswerPings(false);
  // Both read (pings are answered while reading); the silent one sees pings go by until the
  // relay gives up on it.
  std::string answered;
  // This browser needs a thread that reads all the while. Left unread it would answer no pings
  // either, and the relay would close it too.
  std::thread reading([&] { answered = Seen(*answering); });
  EXPECT_EQ(Seen(*silent), "closed:1000:session closing");
  EXPECT_GT(silent->PingsSeen(), 0);
  // The node's next message names the silent sid, so the answering session has not been ended
  // before it.
  EXPECT_EQ(a.Next(), "closed:" + silentSid + ":closed");
  // The one that answers is still relayed after the same pings.
  ASSERT_TRUE(a.Send(wire::FrameType::DATA, sid, "alive"));
  // The join comes before the string is read, since the other thread writes it.
  reading.join();
  EXPECT_EQ(answered, "frame:3:alive");
  // Shows that this browser was pinged as well, so it stayed open by answering and not for want of
  // pings.
  EXPECT_GT(answering->PingsSeen(), 0);
}

}  // namespace session_test
}  // namespace
}  // namespace brimoth::relay
