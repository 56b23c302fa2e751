#include "cmd/brimoth-central/hooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "src/base/crypto.hpp"
#include "src/central/store/testing/store_testing.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::central {
namespace {

class FakeRelay : public TrustRelay {
 public:
  Status UpdateHead(const Context&, std::string_view ws, std::string_view head,
                    std::int64_t seq) override {
    got = std::string(ws) + " " + std::string(head) + " " + std::to_string(seq);
    if (fail) return Fail(*fail);
    return Ok();
  }
  std::string got;
  std::optional<Error> fail;
};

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

TEST(TrustPropagator, ForwardsToTheRelayOnceItIsSet) {
  const Context ctx = Context::Background();
  trustPropagator p;
  auto none = p.UpdateHead(ctx, "w_1", "H", 3);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrTrustRelayUnavailable));
  EXPECT_EQ(none.error().Message(), "central: trust relay unavailable");

  auto relay = std::make_shared<FakeRelay>();
  p.relay = relay;
  EXPECT_TRUE(p.UpdateHead(ctx, "w_1", "H", 3));
  EXPECT_EQ(relay->got, "w_1 H 3");

  const Error down = Error::New("node n_1: write failed");
  relay->fail = down;
  auto failed = p.UpdateHead(ctx, "w_2", "G", 4);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(down));
}

TEST(TrustPropagator, WithoutRelayTheHookLogsAndStillQueuesMail) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto mail = std::make_shared<CountingMail>();
  auto hooks = api::NewTrustHooks(std::make_shared<trustPropagator>(), mail,
                                  Logger::ToSink([&](std::string_view l) {
                                    std::lock_guard lock(mu);
                                    lines.emplace_back(l);
                                  }));
  hooks.AfterAppend(Context::Background(), "w_1", "H", 2, "{}");
  EXPECT_EQ(mail->entries, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"trust head propagation failed")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("error_kind":"error")"), std::string::npos) << lines[0];
}

class NodeAuthRepositoryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, removed_at) VALUES "
        "('n_live', 'w_1', 'a', 'mh', '{}', NULL), ('n_gone', 'w_2', 'b', 'mh', '{}', now())");
  }
  nodeAuthRepository repo_{store::NewRelayRepository(store())};
};

TEST_F(NodeAuthRepositoryTest, NodeWorkspaceFindsRemovedNodesAndRefusesUnknownOnes) {
  EXPECT_EQ(repo_.NodeWorkspace(bg_, "n_live").value_or(""), "w_1");
  EXPECT_EQ(repo_.NodeWorkspace(bg_, "n_gone").value_or(""), "w_2");

  auto unknown = repo_.NodeWorkspace(bg_, "n_none");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(nodeauth::ErrUnknownNode));
  EXPECT_FALSE(unknown.error().Is(store::ErrNotFound));
}

TEST_F(NodeAuthRepositoryTest, TrustEntriesAreTheWholeChainInSeqOrder) {
  auto empty = repo_.TrustEntries(bg_, "w_1");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // Inserted out of order, so the order must come from the read.
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES "
      "('w_1', 1, sha256('b'), '{\"seq\": 1}', 'add_device'), "
      "('w_1', 0, sha256('a'), '{\"seq\": 0}', 'genesis'), "
      "('w_2', 0, sha256('c'), '{\"seq\": 0, \"other\": true}', 'genesis')");
  auto chain = repo_.TrustEntries(bg_, "w_1");
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(*chain, (std::vector<std::string>{R"({"seq": 0})", R"({"seq": 1})"}));

  auto head = repo_.TrustHead(bg_, "w_1");
  ASSERT_TRUE(head) << head.error().Message();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->Seq, 1);
  EXPECT_EQ((*head)->Hash, sig::Encode(crypto::Sha256("b")));
  auto none = repo_.TrustHead(bg_, "w_none");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
}

TEST_F(NodeAuthRepositoryTest, OtherStorageFailuresPassUnchanged) {
  store::Store closed;  // no pool
  nodeAuthRepository repo{store::NewRelayRepository(closed)};
  auto node = repo.NodeWorkspace(bg_, "n_live");
  ASSERT_FALSE(node);
  EXPECT_FALSE(node.error().Is(nodeauth::ErrUnknownNode));
  EXPECT_TRUE(node.error().Is(store::ErrPoolUnavailable)) << node.error().Message();
  auto entries = repo.TrustEntries(bg_, "w_1");
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().Is(store::ErrPoolUnavailable)) << entries.error().Message();
}

}  // namespace
}  // namespace brimoth::central
