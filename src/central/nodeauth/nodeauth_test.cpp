/*
 * Tests the Verifier against stored chains and a manual clock. The fixture builds two workspaces
 * whose nodes differ in standing, signs requests with their test keys and reduces each result to a
 * short text that the tests compare. Nonces are numbered: within a test, a number reused for the
 * same node is meant to meet the nonce memory, and other requests take fresh ones. The clock and
 * the stored chain head are moved by hand to reach expiry, nonce forgetting and cache reuse.
 * Storage failures are produced by renaming tables under a working verifier.
 */
#include "src/central/nodeauth/nodeauth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/code.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::nodeauth {
namespace {

using namespace std::chrono_literals;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::Recovery;
using trust::testing::Root;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_01NODEAUTHWORKSPACE0000000";
constexpr std::string_view kOtherWS = "w_01NODEAUTHOTHERWS00000000";
const Time T0 = FromUnixSeconds(1'767'261'600);  // 2026-01-01T10:00:00Z

// An approver, a plain node, a removed node, a node stored but never added to the chain, and an
// approver of the other workspace.
const TestKey& Approver() {
  // A function-local static gives every call the same key object, built on first use. The numbers
  // differ from key to key, so the node ids do too.
  static const TestKey k = TestKey::FromNumber(10);
  return k;
}
const TestKey& Plain() {
  static const TestKey k = TestKey::FromNumber(11);
  return k;
}
const TestKey& Removed() {
  static const TestKey k = TestKey::FromNumber(12);
  return k;
}
const TestKey& Unchained() {
  static const TestKey k = TestKey::FromNumber(13);
  return k;
}
const TestKey& Foreign() {
  static const TestKey k = TestKey::FromNumber(14);
  return k;
}

// The executable's repository over the store, with counts of the whole-chain reads.
class StoreRepository final : public Repository {
 public:
  explicit StoreRepository(const store::Store& s) : relay_(s) {}

  Result<std::string> NodeWorkspace(const Context& ctx, std::string_view node_id) override {
    auto node = relay_.GetNodeAnyStatus(ctx, node_id);
    // The Verifier recognises only ErrUnknownNode as a rejection, so the store's own not-found
    // error is translated. Other errors pass unchanged and end up under "nodeauth: load node".
    if (!node) return Fail(node.error().Is(store::ErrNotFound) ? ErrUnknownNode : node.error());
    return node->WorkspaceID;
  }
  Result<std::vector<std::string>> TrustEntries(const Context& ctx,
                                                std::string_view workspace_id) override {
    // TrustEntriesFrom is not overridden and its default calls this method, so reads of a chain's
    // tail are counted here as well.
    ++chain_reads;
    BRIMOTH_ASSIGN_OR_RETURN(auto rows, relay_.GetAllTrustEntries(ctx, workspace_id));
    std::vector<std::string> out;
    for (auto& row : rows) out.push_back(std::move(row.Entry.text));
    // Tests add to `extra` under the same mutex. These entries follow the stored ones for
    // whichever workspace is asked for.
    std::lock_guard lock(mu);
    for (const auto& e : extra) out.push_back(e);
    return out;
  }
  Result<std::optional<nodeauth::ChainHead>> TrustHead(const Context& ctx,
                                                       std::string_view workspace_id) override {
    BRIMOTH_ASSIGN_OR_RETURN(auto head, relay_.GetTrustHead(ctx, workspace_id));
    if (!head) return std::nullopt;
    // ChainHead carries the hash as base64url text, while the store hands it out unencoded.
    return nodeauth::ChainHead{head->Seq, sig::Encode(head->Hash)};
  }

  std::atomic<int> chain_reads{0};
  std::mutex mu;
  std::vector<std::string> extra;  // entries handed out after the stored ones

 private:
  store::RelayRepository relay_;
};

// Both workspaces' chains stored through the real append, their nodes in the nodes table.
class VerifierTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, so it must
    // return before touching the database.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + std::string(kWS) + "', 'a'), ('" +
        std::string(kOtherWS) + "', 'b')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
        "', 'u_1'), ('" + std::string(kOtherWS) + "', 'u_1')");
    // Unchained gets a row like the others but no chain entry below, so storage knows it and the
    // chain does not.
    for (const auto* k : {&Approver(), &Plain(), &Removed(), &Unchained()}) AddRow(*k, kWS);
    AddRow(Foreign(), kOtherWS);
    // Must be set before the first Store call, which appends through it.
    auth_.emplace(store());

    const auto root = AsDevice(Root());
    // Each entry is stored in the order it is built. A node is added before it is made approver or
    // removed, and the removal comes last, which AForkedEntryIsPassedOver relies on.
    Store(b_.Genesis(Root(), Recovery()), true);
    Store(b_.AddNode(root, Approver()));
    Store(b_.SetApprover(root, Approver().NodeID(), true));
    Store(b_.AddNode(root, Plain()));
    Store(b_.AddNode(root, Removed()));
    Store(b_.RemoveNode(root, Removed().NodeID()));
    ChainBuilder other{std::string(kOtherWS), T0};
    Store(other.Genesis(Root(), Recovery()), true, kOtherWS);
    Store(other.AddNode(root, Foreign()), false, kOtherWS);
    Store(other.SetApprover(root, Foreign().NodeID(), true), false, kOtherWS);

    repo_ = std::make_shared<StoreRepository>(store());
    // No chain cache is passed, so the Verifier starts with an empty one of its own and the read
    // counts of a test begin at zero.
    verifier_.emplace(repo_, clock_, log_.logger());
  }

  void AddRow(const TestKey& k, std::string_view ws) {
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        k.NodeID() + "', '" + std::string(ws) + "', 'n', 'mh', '{}')");
  }
  void Store(const std::string& entry, bool genesis = false, std::string_view ws = kWS) {
    // The append judges the entry by the fixture's clock, 30 s past the builder's T0 at setup.
    auto r = auth_->AppendTrustEntry(bg_, ws, "u_1", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
    // An entry the store had already seen would leave the chain shorter than the test assumes.
    ASSERT_FALSE(r->Replay);
  }

  static std::string Nonce(int n) {
    // The low byte of n fills the nonce and the high byte replaces the first one. For 1000 that is
    // 3 followed by 31 bytes of 232, so numbers from 0 to 65535 give distinct nonces.
    Bytes raw(32, static_cast<std::uint8_t>(n));
    raw[0] = static_cast<std::uint8_t>(n >> 8);
    return sig::Encode(raw);
  }
  // A request as a node agent signs it: headers with the agent's spelling of the names.
  net::Request Signed(const TestKey& key, int nonce, std::optional<std::int64_t> ts_ms = {}) const {
    // Without an explicit time the request carries the manual clock's current reading. Signing the
    // same nonce again after moving the clock therefore gives a fresh `ts`, not the old request.
    const trust::testing::NodeAuth a =
        trust::testing::SignNodeAuth(key, Nonce(nonce), ts_ms.value_or(UnixMillis(clock_.Now())));
    net::Request r;
    r.method = "POST";
    // Mixed case in two of the names makes every signed request exercise the case folding in
    // single.
    r.headers.Add("Node_ID", a.node_id);
    r.headers.Add("ts", a.ts);
    r.headers.Add("NONCE", a.nonce);
    r.headers.Add("sig", a.sig);
    return r;
  }

  // "ok", a rejection's reason, or the text of another failure.
  std::string Outcome(const net::Request& r) {
    // This is a full verification with its side effects: a request that gets past the signature
    // spends its nonce, whatever text comes back.
    auto node = verifier_->Verify(bg_, r);
    if (node) return "ok";
    if (const Error* e = node.error().As<Error>()) {
      // Checked for every rejection that passes through here, since callers ask for ErrRejected
      // rather than for the reason.
      EXPECT_THAT(node, ErrorIs(ErrRejected));
      return e->Reason;
    }
    return node.error().Message();
  }

  std::string Log() { return log_.Text(); }

  // Starts 30 s after the time at which the chain entries are built, so none of them lies in the
  // future.
  ManualClock clock_{T0 + 30s};
  ChainBuilder b_{std::string(kWS), T0};
  std::optional<store::AuthRepository> auth_;
  std::shared_ptr<StoreRepository> repo_;
  std::optional<Verifier> verifier_;
  LogCapture log_;
};

TEST_F(VerifierTest, ApproverOfItsWorkspacePasses) {
  auto node = verifier_->Verify(bg_, Signed(Approver(), 1));
  ASSERT_THAT(node, IsOk());
  EXPECT_EQ(*node, (Node{Approver().NodeID(), std::string(kWS)}));
  // Nonce 1 is used again on purpose: the memory is kept per node, so the other node's use does
  // not count as a replay.
  auto foreign = verifier_->Verify(bg_, Signed(Foreign(), 1));
  ASSERT_THAT(foreign, IsOk());
  EXPECT_EQ(foreign->WorkspaceID, kOtherWS);
  EXPECT_EQ(Log(), "");
}

// Each case changes a correctly signed request in one header. The expected reason shows which
// check stopped it, from the form checks through the clock and the node lookup to the signature.
TEST_F(VerifierTest, HeaderFormIsCheckedFirst) {
  const std::string now_ms = std::to_string(UnixMillis(clock_.Now()));
  struct Case {
    std::string name;
    std::function<void(net::Request&)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"node_id missing", [](net::Request& r) { r.headers.Del("node_id"); }, "malformed"},
      {"ts missing", [](net::Request& r) { r.headers.Del("ts"); }, "malformed"},
      {"nonce missing", [](net::Request& r) { r.headers.Del("nonce"); }, "malformed"},
      {"sig missing", [](net::Request& r) { r.headers.Del("sig"); }, "malformed"},
      {"sig twice",
       [](net::Request& r) { r.headers.Add("SIG", std::string(r.headers.Get("sig"))); },
       "malformed"},
      {"empty node_id", [](net::Request& r) { r.headers.Set("node_id", ""); }, "malformed"},
      {"node_id of 129 bytes",
       [](net::Request& r) { r.headers.Set("node_id", std::string(129, 'n')); }, "malformed"},
      {"ts leading zero", [&](net::Request& r) { r.headers.Set("ts", "0" + now_ms); }, "malformed"},
      {"ts plus sign", [&](net::Request& r) { r.headers.Set("ts", "+" + now_ms); }, "malformed"},
      {"ts minus sign", [](net::Request& r) { r.headers.Set("ts", "-1"); }, "malformed"},
      {"ts empty", [](net::Request& r) { r.headers.Set("ts", ""); }, "malformed"},
      {"ts fraction", [&](net::Request& r) { r.headers.Set("ts", now_ms + ".0"); }, "malformed"},
      {"ts overflow", [](net::Request& r) { r.headers.Set("ts", "9223372036854775808"); },
       "malformed"},
      {"ts zero", [](net::Request& r) { r.headers.Set("ts", "0"); }, "clock"},
      {"ts int64 max", [](net::Request& r) { r.headers.Set("ts", "9223372036854775807"); },
       "clock"},
      {"nonce of 31 bytes",
       [](net::Request& r) { r.headers.Set("nonce", sig::Encode(Bytes(31, 1))); }, "malformed"},
      {"nonce padded", [](net::Request& r) { r.headers.Set("nonce", Nonce(7) + "="); },
       "malformed"},
      {"nonce in standard base64",
       [](net::Request& r) { r.headers.Set("nonce", std::string(42, 'A') + "+"); }, "malformed"},
      {"sig of 63 bytes", [](net::Request& r) { r.headers.Set("sig", sig::Encode(Bytes(63, 1))); },
       "malformed"},
      {"sig not canonical",  // the last character carries bits that must be zero
       [](net::Request& r) {
         std::string s(r.headers.Get("sig"));
         // A 64-byte signature takes 86 characters, 516 bits for 512, so the last four bits must
         // be zero. B and C stand for 1 and 2 and both break that; choosing between them ensures
         // the text changes.
         s.back() = s.back() == 'B' ? 'C' : 'B';
         r.headers.Set("sig", s);
       },
       "malformed"},
      {"another node's signature",
       [this](net::Request& r) {
         // Well formed, but made with another key over another node id and nonce, so it gets as
         // far as the signature check.
         r.headers.Set("sig", std::string(Signed(Plain(), 100).headers.Get("sig")));
       },
       "signature"},
      {"nonce not the signed one", [](net::Request& r) { r.headers.Set("nonce", Nonce(99)); },
       "signature"},
      {"node id of no stored node",
       [](net::Request& r) { r.headers.Set("node_id", "n_aaaaaaaaaaaaaaaaaaaaaaaaaa"); },
       "unknown_node"},
      {"node id not UTF-8", [](net::Request& r) { r.headers.Set("node_id", "n_\xff\xfe"); },
       "unknown_node"},
  };
  int nonce = 10;
  for (const auto& c : cases) {
    // A fresh nonce for each case keeps one case from turning another into a replay.
    net::Request r = Signed(Approver(), nonce++);
    // The change comes after signing, so the signature still covers the original values.
    c.mutate(r);
    EXPECT_EQ(Outcome(r), c.want) << c.name;
  }
  // A malformed request still counts as node-signed.
  net::Request empty;
  empty.headers.Add("node_id", "");
  EXPECT_TRUE(verifier_->Present(empty));
  EXPECT_FALSE(verifier_->Present(net::Request{}));
  // One empty header is enough for Present, yet the three missing ones make verification stop at
  // the form check.
  EXPECT_EQ(Outcome(empty), "malformed");
}

TEST_F(VerifierTest, ClockWindowIsInclusive) {
  const std::int64_t now = UnixMillis(clock_.Now());
  // Both edges pass at exactly 120000 ms, and one millisecond more fails on either side.
  EXPECT_EQ(Outcome(Signed(Approver(), 1, now + 120000)), "ok");
  EXPECT_EQ(Outcome(Signed(Approver(), 2, now - 120000)), "ok");
  EXPECT_EQ(Outcome(Signed(Approver(), 3, now + 120001)), "clock");
  EXPECT_EQ(Outcome(Signed(Approver(), 4, now - 120001)), "clock");
}

TEST_F(VerifierTest, TheChainDecidesWhoMaySign) {
  // Storage finds the workspace, but the lookup in the chain state finds no such node.
  EXPECT_EQ(Outcome(Signed(Unchained(), 1)), "unknown_node");
  EXPECT_EQ(Outcome(Signed(Removed(), 1)), "inactive");
  // The plain node's nonce is spent although it may not act.
  EXPECT_EQ(Outcome(Signed(Plain(), 1)), "not_approver");
  // The clock has not moved, so this is the same request again; it now stops at the early nonce
  // check, before the node's standing is looked at.
  EXPECT_EQ(Outcome(Signed(Plain(), 1)), "replay");
  EXPECT_EQ(Outcome(Signed(Removed(), 1)), "replay");
  // A refused signature spends nothing.
  net::Request forged = Signed(Approver(), 2);
  // Plain signs the same nonce and time, so what differs is the key and the node id inside the
  // signed object.
  forged.headers.Set("sig", std::string(Signed(Plain(), 2).headers.Get("sig")));
  EXPECT_EQ(Outcome(forged), "signature");
  EXPECT_EQ(Outcome(Signed(Approver(), 2)), "ok");
  EXPECT_EQ(Outcome(Signed(Approver(), 2)), "replay");

  // A key is expired at exactly its expiry.
  clock_.Set(T0 + trust::kNodeKeyLifetime);
  EXPECT_EQ(Outcome(Signed(Approver(), 3)), "inactive");
  clock_.Set(T0 + trust::kNodeKeyLifetime - 1s);
  EXPECT_EQ(Outcome(Signed(Approver(), 4)), "ok");
}

TEST_F(VerifierTest, RejectionsAreLoggedWithTheNodeIDCut) {
  net::Request r = Signed(Approver(), 1);
  // 132 bytes, which is over the limit of 128. The log must hold the 128 x's and close the string
  // right after them, without "tail".
  const std::string long_id = std::string(128, 'x') + "tail";
  r.headers.Set("node_id", long_id);
  EXPECT_EQ(Outcome(r), "malformed");
  EXPECT_EQ(Outcome(Signed(Plain(), 2)), "not_approver");
  const std::string log = Log();
  EXPECT_NE(
      log.find(R"("level":"INFO","msg":"node auth rejected","reason":"malformed","node_id":")" +
               std::string(128, 'x') + "\"}"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("reason":"not_approver","node_id":")" + Plain().NodeID() + "\""),
            std::string::npos)
      << log;
}

// Both threads may pass the early nonce look before either has spent it, so this tests the locked
// test-and-insert in consumeNonce. Twenty rounds, each with its own nonce, give the race several
// chances to occur.
TEST_F(VerifierTest, OneNonceFromOneBarrierPassesOnce) {
  for (int round = 0; round < 20; ++round) {
    const net::Request r = Signed(Approver(), 1000 + round);
    std::barrier start(2);
    std::atomic<int> ok{0}, replay{0};
    auto run = [&] {
      // Neither thread goes on until both have arrived, which brings the two verifications close
      // together.
      start.arrive_and_wait();
      auto node = verifier_->Verify(bg_, r);
      if (node) {
        ++ok;
      } else if (const Error* e = node.error().As<Error>(); e && e->Reason == kReplay) {
        // Any other outcome raises neither counter, so the two checks below would then fail.
        ++replay;
      }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(replay.load(), 1);
  }
}

TEST_F(VerifierTest, ANonceIsForgottenAfterTenMinutes) {
  EXPECT_EQ(Outcome(Signed(Approver(), 1)), "ok");
  // Spent at t, the nonce expires at t + 600 s. At 599 s it is still refused; one second later the
  // expiry equals the clock and the sweep drops it.
  clock_.Advance(599s);
  EXPECT_EQ(Outcome(Signed(Approver(), 1)), "replay");
  clock_.Advance(1s);
  EXPECT_EQ(Outcome(Signed(Approver(), 1)), "ok");
}

TEST_F(VerifierTest, AReplayIsReusedUntilTheHeadMoves) {
  EXPECT_EQ(Outcome(Signed(Approver(), 1)), "ok");
  EXPECT_EQ(Outcome(Signed(Plain(), 2)), "not_approver");
  net::Request bad = Signed(Approver(), 3);
  bad.headers.Set("sig", std::string(Signed(Plain(), 3).headers.Get("sig")));
  EXPECT_EQ(Outcome(bad), "signature");
  // Three verifications, one of them with a bad signature, share a single replay: only the head is
  // read each time.
  EXPECT_EQ(repo_->chain_reads.load(), 1);

  // A new entry moves the head: the plain node becomes an approver.
  Store(b_.SetApprover(AsDevice(Root()), Plain().NodeID(), true));
  EXPECT_EQ(Outcome(Signed(Plain(), 4)), "ok");
  EXPECT_EQ(repo_->chain_reads.load(), 2);

  // A reading before the replay's own does not reuse it.
  clock_.Advance(-1s);
  EXPECT_EQ(Outcome(Signed(Plain(), 5)), "ok");
  EXPECT_EQ(repo_->chain_reads.load(), 3);
  // The clock is now one second past its starting point. The replay just made at an earlier time
  // still serves, and the count stays at 3.
  clock_.Advance(2s);
  EXPECT_EQ(Outcome(Signed(Plain(), 6)), "ok");
  EXPECT_EQ(repo_->chain_reads.load(), 3);
}

TEST_F(VerifierTest, AForkedEntryIsPassedOver) {
  // A different entry, valid at the seq of the last stored one, follows the stored chain.
  const TestKey forked_node = TestKey::FromNumber(50);
  // With a row in storage the forked node gets past the workspace lookup, so its refusal must come
  // from the chain.
  AddRow(forked_node, kWS);
  ChainBuilder before_last{std::string(kWS), T0};
  // Accepts all entries but the last: five of the six. The entry built next then competes with the
  // stored sixth, the removal.
  for (std::size_t i = 0; i + 1 < b_.Entries().size(); ++i) before_last.Accept(b_.Entries()[i]);
  {
    std::lock_guard lock(repo_->mu);
    // Only the entry list gains this text. TrustHead still names the stored sixth entry, so the
    // replay is asked for that head.
    repo_->extra.push_back(before_last.AddNode(AsDevice(Root()), forked_node));
  }
  EXPECT_EQ(Outcome(Signed(Approver(), 1)), "ok");
  EXPECT_EQ(Outcome(Signed(forked_node, 2)), "unknown_node");
  // The removal holds the seq the forked entry competes for, so this shows that the stored one
  // took effect.
  EXPECT_EQ(Outcome(Signed(Removed(), 3)), "inactive");
}

TEST_F(VerifierTest, StorageAndChainFailuresAreNotRejections) {
  // An entry the verifier's clock still finds in the future.
  ManualClock later(T0 + 1h);
  b_.SetNow(T0 + 1h);
  auto r = auth_->AppendTrustEntry(
      bg_, kWS, "u_1", b_.SetApprover(AsDevice(Root()), Plain().NodeID(), true), false, &later);
  ASSERT_THAT(r, IsOk());
  auto replay = verifier_->Verify(bg_, Signed(Approver(), 1));
  ASSERT_FALSE(replay);
  EXPECT_FALSE(replay.error().Is(ErrRejected));
  // The entries were read without error, so read_failed stays false and the failure is reported as
  // a replay, not a load.
  ASSERT_THAT(replay, ErrorMessage(::testing::StartsWith("nodeauth: replay trust: ")));
  // Wrapping keeps the chain's own code reachable for callers.
  EXPECT_TRUE(trust::IsCode(replay.error(), trust::kTime));

  // The nodes table is still in place, so the workspace lookup succeeds and the failure comes from
  // reading the trust head.
  Sql("ALTER TABLE trust_entries RENAME TO trust_entries_gone");
  auto load = verifier_->Verify(bg_, Signed(Approver(), 2));
  ASSERT_THAT(load, ErrorMessage(::testing::StartsWith("nodeauth: load trust: ")));

  // Renamed last, because the node lookup runs before the trust read: with this table gone first,
  // the "load trust" case could not be reached.
  Sql("ALTER TABLE nodes RENAME TO nodes_gone");
  auto node = verifier_->Verify(bg_, Signed(Approver(), 3));
  ASSERT_THAT(node, ErrorMessage(::testing::StartsWith("nodeauth: load node: ")));
  // Verify logs rejections only, so none of the three failures may leave a line.
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace brimoth::nodeauth
