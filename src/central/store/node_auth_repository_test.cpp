/*
 * Runs the adapter against a real database, with rows written by plain SQL and read back through
 * the port's methods. The fixture seeds two workspaces, each test adds the trust entries it needs,
 * and the last test uses a store without a pool to see how errors travel.
 */
#include "src/central/store/node_auth_repository.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/crypto.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::store {
namespace {
namespace node_auth_repository_test {

class NodeAuthRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may skip or fail, and then the inserts below must not run.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
    // The live and the removed node sit in different workspaces, so a look-up that found the wrong
    // row would show in the returned id.
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, removed_at) VALUES "
        "('n_live', 'w_1', 'a', 'mh', '{}', NULL), ('n_gone', 'w_2', 'b', 'mh', '{}', now())");
  }
  nodeAuthRepository repo_{NewRelayRepository(store())};
};

TEST_F(NodeAuthRepositoryTest, NodeWorkspaceFindsRemovedNodesAndRefusesUnknownOnes) {
  EXPECT_EQ(repo_.NodeWorkspace(bg_, "n_live").value_or(""), "w_1");
  EXPECT_EQ(repo_.NodeWorkspace(bg_, "n_gone").value_or(""), "w_2");

  auto unknown = repo_.NodeWorkspace(bg_, "n_none");
  ASSERT_THAT(unknown, ErrorIs(nodeauth::ErrUnknownNode));
  // The port's own error replaces the store's. It must not also match ErrNotFound, or callers
  // could not tell the two apart.
  EXPECT_FALSE(unknown.error().Is(ErrNotFound));
}

TEST_F(NodeAuthRepositoryTest, TrustEntriesAreTheWholeChainInSeqOrder) {
  auto empty = repo_.TrustEntries(bg_, "w_1");
  // No entries yet gives an empty list, not a failure.
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());

  // Inserted out of order, so the order must come from the read.
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES "
      "('w_1', 1, sha256('b'), '{\"seq\": 1}', 'add_device'), "
      "('w_1', 0, sha256('a'), '{\"seq\": 0}', 'genesis'), "
      "('w_2', 0, sha256('c'), '{\"seq\": 0, \"other\": true}', 'genesis')");
  auto chain = repo_.TrustEntries(bg_, "w_1");
  ASSERT_THAT(chain, IsOk());
  // The w_2 entry also has seq 0 and carries an extra field, so a read that ignored the workspace
  // would not match.
  EXPECT_EQ(*chain, (std::vector<std::string>{R"({"seq": 0})", R"({"seq": 1})"}));

  auto head = repo_.TrustHead(bg_, "w_1");
  ASSERT_THAT(head, IsOk());
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->Seq, 1);
  // The row holds the raw digest of 'b', the entry with seq 1. The head must carry the same digest
  // in its text encoding.
  EXPECT_EQ((*head)->Hash, sig::Encode(crypto::Sha256("b")));
  auto none = repo_.TrustHead(bg_, "w_none");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

// The read a kept replay makes: the stored tail from `from` on, never a whole chain cut down.
TEST_F(NodeAuthRepositoryTest, TrustEntriesFromAreTheTailInSeqOrder) {
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES "
      "('w_1', 2, sha256('c'), '{\"seq\": 2}', 'add_device'), "
      "('w_1', 0, sha256('a'), '{\"seq\": 0}', 'genesis'), "
      "('w_1', 1, sha256('b'), '{\"seq\": 1}', 'add_device'), "
      "('w_2', 0, sha256('d'), '{\"seq\": 0, \"other\": true}', 'genesis')");
  // The bound is inclusive. Since seq starts at 0, -1 and 0 both give all three entries, 2 gives
  // just the last one, and 3, one past the end, gives an empty list and no error.
  const struct {
    std::int64_t from;
    std::vector<std::string> want;
  } cases[] = {
      {-1, {R"({"seq": 0})", R"({"seq": 1})", R"({"seq": 2})"}},
      {0, {R"({"seq": 0})", R"({"seq": 1})", R"({"seq": 2})"}},
      {1, {R"({"seq": 1})", R"({"seq": 2})"}},
      {2, {R"({"seq": 2})"}},
      {3, {}},
  };
  for (const auto& c : cases) {
    auto got = repo_.TrustEntriesFrom(bg_, "w_1", c.from);
    ASSERT_THAT(got, IsOk()) << c.from;
    EXPECT_EQ(*got, c.want) << "from " << c.from;
  }
  auto other = repo_.TrustEntriesFrom(bg_, "w_none", 0);
  ASSERT_THAT(other, IsOk());
  EXPECT_TRUE(other->empty());
}

TEST_F(NodeAuthRepositoryTest, OtherStorageFailuresPassUnchanged) {
  Store closed;  // no pool
  nodeAuthRepository repo{NewRelayRepository(closed)};
  auto node = repo.NodeWorkspace(bg_, "n_live");
  ASSERT_FALSE(node);
  // A missing pool says nothing about the node, so it must not turn into the unknown-node answer.
  EXPECT_FALSE(node.error().Is(nodeauth::ErrUnknownNode));
  EXPECT_THAT(node, ErrorIs(ErrPoolUnavailable));
  auto entries = repo.TrustEntries(bg_, "w_1");
  ASSERT_THAT(entries, ErrorIs(ErrPoolUnavailable));
  auto tail = repo.TrustEntriesFrom(bg_, "w_1", 1);
  ASSERT_THAT(tail, ErrorIs(ErrPoolUnavailable));
}

}  // namespace node_auth_repository_test
}  // namespace
}  // namespace brimoth::store
