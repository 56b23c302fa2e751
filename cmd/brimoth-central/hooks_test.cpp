/*
 * Checks the trust propagator at each stage of the relay's life: before it is set, while it serves
 * a node, and after it is gone. The fixture stores a two-entry chain, starts a relay over the same
 * store and lets a test sign in as the node, so that a pushed entry can be read from a real
 * socket. The last test needs no database: it expires the relay at once and looks at what the hook
 * around the propagator logs and queues.
 */
#include "cmd/brimoth-central/hooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/relay/store_adapter.hpp"
#include "src/central/relay/testing/server.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/ws_client.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/wire/control.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::central {
namespace {

// Counts trust-entry mails alone; plain mails succeed uncounted, so `entries` shows just what the
// append hook queued.
class CountingMail : public api::MailQueue {
 public:
  Status EnqueueMail(const Context&, std::string_view, std::string_view, std::string_view,
                     std::string_view) override {
    return Ok();
  }
  Status EnqueueTrustEntry(const Context&, std::string_view, std::string_view) override {
    ++entries;
    return Ok();
  }
  int entries = 0;
};

// The propagator over a real relay that serves one node over a loopback socket, with its
// workspace's chain in PostgreSQL.
class TrustPropagatorTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function only, so it is checked
    // here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    // The user, workspace and membership go in before the chain, as the entries are appended to
    // this workspace in the name of u_1.
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + std::string(kWS) + "', 'a')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
        "', 'u_1')");
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        node_.NodeID() + "', '" + std::string(kWS) + "', 'n', 'mh', '{}')");
    auth_.emplace(store());
    // Genesis takes seq 0 and the node's entry seq 1, so the chain's head is at 1 when the relay
    // starts.
    Append(b_.Genesis(root_, recovery_), true);
    Append(b_.AddNode(trust::testing::AsDevice(root_), node_));

    relay::Config c;
    c.repository = relay::NewStoreRepositoryAdapter(store::NewRelayRepository(store()));
    c.clock = &clock_;
    server_.Start(std::move(c), [](relay::Relay& r, net::ResponseWriter& w, net::Request& req) {
      r.HandleNodeWebSocket(w, req);
    });
    relay_ = server_.relay;
    port_ = server_.port;
  }
  // The fixture's own reference goes first, then the server's, and the store last, since the relay
  // reads from it. GoogleTest also runs this after a skipped set-up, and one test stops the server
  // itself, so Stop must cope with a server that never started or has already stopped.
  void TearDown() override {
    relay_.reset();
    server_.Stop();
    StoreTest::TearDown();
  }
  // A failed assertion leaves this helper only; the caller runs on with the failure recorded.
  void Append(const std::string& entry, bool genesis = false) {
    auto r = auth_->AppendTrustEntry(bg_, kWS, "u_1", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
  }
  // Reads the next control message of the node's socket.
  static wire::ControlMessage Next(net::testing::WsClient& ws) {
    auto f = ws.Read();
    EXPECT_THAT(f, IsOk());
    // After a failed read or decode the caller gets a notice, which matches none of the message
    // types the tests look for, so they fail on the type instead of using a missing value.
    if (!f) return wire::NoticeMessage{"read failed"};
    auto m = wire::DecodeControlFrame(AsBytes(f->data));
    EXPECT_THAT(m, IsOk());
    if (!m) return wire::NoticeMessage{"undecodable"};
    return *m;
  }
  // The node's side of the signed challenge, up to auth_ok.
  Result<std::unique_ptr<net::testing::WsClient>> Authenticated() {
    net::testing::WsClientOptions o;
    o.subprotocols = {"brimoth-node-v1"};
    BRIMOTH_ASSIGN_OR_RETURN(auto ws, net::testing::WsClient::Connect(port_, "/v1/node", o));
    auto challenge = Next(*ws);
    // Points into `challenge`, which must therefore stay in scope until the nonce has been copied
    // into the reply.
    const auto* ch = std::get_if<wire::ChallengeMessage>(&challenge);
    if (ch == nullptr) return Fail(Error::New("test: the node got no challenge"));
    const std::int64_t ts = UnixMillis(clock_.Now());
    // The proof is made over the nonce's base64url text, while the control message carries nonce
    // and signature as bytes, hence the decoding below. The same `ts` must go into both, or the
    // signature would not match the message.
    auto proof = trust::testing::SignNodeAuth(node_, enc::Base64URL(ch->Nonce), ts);
    auto sig = enc::DecodeBase64URL(proof.sig);
    if (!sig) return Fail(Error::New("test: the node's signature is not base64url"));
    BRIMOTH_ASSIGN_OR_RETURN(auto frame, wire::EncodeControlFrame(wire::NodeAuthMessage{
                                             node_.NodeID(), static_cast<std::uint64_t>(ts),
                                             ch->Nonce, 1, "1.0.0", std::move(*sig)}));
    BRIMOTH_RETURN_IF_ERROR(ws->Send(AsText(frame)));
    if (!std::holds_alternative<wire::AuthOKMessage>(Next(*ws))) {
      return Fail(Error::New("test: the node got no auth_ok"));
    }
    return ws;
  }

  static constexpr std::string_view kWS = "w_01HOOKSWORKSPACE0000000000";
  const Time t0_ = FromUnixSeconds(1'767'261'600);
  // Shared by the appends, the relay and the node's timestamp, so all three agree on the time.
  ManualClock clock_{t0_ + std::chrono::hours(1)};
  trust::testing::ChainBuilder b_{std::string(kWS), t0_};
  trust::testing::TestKey root_ = trust::testing::TestKey::FromNumber(1);
  trust::testing::TestKey recovery_ = trust::testing::TestKey::FromNumber(2);
  trust::testing::TestKey node_ = trust::testing::TestKey::FromNumber(10);
  std::optional<store::AuthRepository> auth_;
  std::shared_ptr<relay::Relay> relay_;
  relay::testing::RelayServer server_;
  std::uint16_t port_ = 0;
};

TEST_F(TrustPropagatorTest, PushesThroughTheRelayWhileItLives) {
  trustPropagator p;
  // The weak pointer is still empty here, so lock() yields null and the call fails before any head
  // is looked at.
  auto unset = p.UpdateHead(bg_, kWS, b_.Head(), 1);
  ASSERT_THAT(unset, ErrorIs(ErrTrustRelayUnavailable));
  EXPECT_THAT(unset, ErrorMessage("central: trust relay unavailable"));

  // The node signs in before the next append: its replay then covers seq 0 and 1, and seq 2 is
  // left for UpdateHead to push. With three entries in the chain NextSeq() is 3, so the head is
  // passed as 3 - 1 = 2.
  p.relay = relay_;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto node, Authenticated());
  Append(b_.SetApprover(trust::testing::AsDevice(root_), node_.NodeID(), true));
  auto pushed = p.UpdateHead(bg_, kWS, b_.Head(), b_.NextSeq() - 1);
  EXPECT_THAT(pushed, IsOk());
  auto m = Next(*node);
  ASSERT_TRUE(std::holds_alternative<wire::TrustAppendMessage>(m));
  const auto& entries = std::get<wire::TrustAppendMessage>(m).Entries;
  ASSERT_EQ(entries.size(), 1u) << "only the entry appended after the node's replay";
  EXPECT_NE(entries[0].find("\"seq\": 2"), std::string::npos) << entries[0];

  // The server owns the relay; once it is gone the propagator refuses instead of holding it.
  node->Drop();
  // Both strong references have to go, this one and the server's; with either left, lock() would
  // still succeed and the call would not be refused.
  relay_.reset();
  server_.Stop();
  auto gone = p.UpdateHead(bg_, kWS, b_.Head(), 2);
  ASSERT_THAT(gone, ErrorIs(ErrTrustRelayUnavailable));
}

TEST(TrustPropagator, AfterTheRelayIsGoneTheHookLogsAndStillQueuesMail) {
  store::Store closed;  // no pool: the relay is never asked anything
  relay::Config c;
  c.repository = relay::NewStoreRepositoryAdapter(store::NewRelayRepository(closed));
  auto relay = relay::Relay::New(std::move(c));
  ASSERT_TRUE(relay);
  auto propagator = std::make_shared<trustPropagator>();
  propagator->relay = *relay;
  // Drops the only strong reference, so the propagator holds an expired pointer rather than one
  // that was never set.
  relay->reset();

  LogCapture log;
  auto mail = std::make_shared<CountingMail>();
  auto hooks = api::NewTrustHooks(propagator, mail, log.logger());
  // The failure is observed from outside the hook: one mail counted and one line logged, which
  // also shows that queuing the mail logged nothing.
  hooks.AfterAppend(Context::Background(), "w_1", "H", 2, "{}");
  EXPECT_EQ(mail->entries, 1);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"trust head propagation failed")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("error_kind":"error")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brimoth::central
