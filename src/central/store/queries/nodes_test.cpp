/*
 * Checks the node look-ups, the workspace list and the metadata update against a small set of
 * seeded rows. The fixture first creates two live nodes and a removed one in one workspace and a
 * single node in another, all in one transaction. The tests then call the typed statements through
 * a helper that opens a transaction for each call and hands back the statement's own result.
 */
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::queries {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// The node statements that serve the node lists and renames.
class NodeQueriesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = store().Critical(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(
          tx.Exec(bg_, "INSERT INTO workspaces (id, name) VALUES ('w_1', 'a'), ('w_2', 'b')"));
      auto q = New(tx);
      // beta is inserted before alpha so that insertion order cannot pass for name order. The
      // removed node is called aaa and would head the list if it were not filtered out; n_x would
      // reveal a missing workspace filter.
      for (auto [id, ws, name] : {std::tuple{"n_b", "w_1", "beta"},
                                  {"n_a", "w_1", "alpha"},
                                  {"n_gone", "w_1", "aaa"},
                                  {"n_x", "w_2", "x"}}) {
        BRIMOTH_RETURN_IF_ERROR(q.CreateNode(bg_, {id,
                                                   ws,
                                                   name,
                                                   {"t1"},
                                                   "mh",
                                                   db::Json{"{}"},
                                                   db::NullText::Of("1.0"),
                                                   db::Timestamp::Null(),
                                                   db::Timestamp::At(kNow)}));
      }
      return q.SetNodeRemoved(bg_, {"n_gone", db::Timestamp::At(kNow)});
    });
    ASSERT_THAT(st, IsOk());
  }

  template <class Fn>
  auto Run(Fn fn) {
    // Starts as a failure, so a transaction that never reaches the callback cannot look like a
    // result.
    decltype(fn(std::declval<Queries&>())) out = Fail(Error::New("not run"));
    auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
      auto q = New(tx);
      out = fn(q);
      // Ok even when fn failed: an expected error such as db::ErrNoRows then reaches the test
      // through out, while the transaction itself is still expected to succeed.
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
    return out;
  }
};

TEST_F(NodeQueriesTest, LiveLookupsLeaveRemovedNodesOut) {
  auto list = Run([&](Queries& q) { return q.ListNodesByWorkspace(bg_, "w_1"); });
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const auto& n : *list) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));

  auto gone = Run([&](Queries& q) { return q.GetNodeByID(bg_, "n_gone"); });
  ASSERT_THAT(gone, ErrorIs(db::ErrNoRows));
  auto any = Run([&](Queries& q) { return q.GetNodeAnyStatusByID(bg_, "n_gone"); });
  ASSERT_THAT(any, IsOk());
  EXPECT_EQ(any->RemovedAt, db::Timestamp::At(kNow));
}

TEST_F(NodeQueriesTest, MetadataUpdateKeepsWhatIsNotGiven) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> tags;
    std::string want_name;
    std::vector<std::string> want_tags;
  };
  // The cases run in order on the same node, each starting from what the one before left. That is
  // why the third expects "renamed" although it gives no name.
  const Case cases[] = {
      {"", std::nullopt, "alpha", {"t1"}},           // nothing given: nothing changes
      {"renamed", std::nullopt, "renamed", {"t1"}},  // a name alone keeps the tags
      {"", std::vector<std::string>{"a", "b"}, "renamed", {"a", "b"}},
      {"", std::vector<std::string>{}, "renamed", {}},  // an empty list clears the tags
  };
  for (const Case& c : cases) {
    auto n = Run([&](Queries& q) { return q.UpdateNodeMetadata(bg_, {c.name, c.tags, "n_a"}); });
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(n->Name, c.want_name);
    EXPECT_EQ(n->Tags, c.want_tags);
  }

  auto removed = Run([&](Queries& q) { return q.UpdateNodeMetadata(bg_, {"z", {}, "n_gone"}); });
  ASSERT_THAT(removed, ErrorIs(db::ErrNoRows));
}

}  // namespace
}  // namespace brimoth::queries
