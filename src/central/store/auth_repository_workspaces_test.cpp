/*
 * Checks the repository's workspace, locale and node methods against database rows. SignUp creates
 * an account together with its workspace, and raw SQL through Exec then brings about states such
 * as removed nodes, raised limits or lost memberships. Results are read back through the
 * repository, or by direct queries where it returns too little. The cases cover counts, finding
 * versus creating a workspace, concurrent calls, locale checks and the order of nodes, and several
 * end with missing or soft-deleted accounts, which must answer ErrNotFound.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/testing/auth_repository_fixture.hpp"

namespace brimoth::store {
namespace {
namespace auth_repository_workspaces_test {

using namespace std::chrono_literals;
using testing::AuthRepositoryTest;

// A fixed instant, so that stored times can be compared exactly, as with last_seen_at below.
const Time T0 = FromUnixSeconds(1'700'000'000);

class AuthWorkspacesTest : public AuthRepositoryTest {
 protected:
  // Inserts a node directly. A null removed_at makes it live, and T0 marks it removed; columns not
  // named here, such as tags and last_status, keep their table defaults.
  void AddNode(const std::string& ws, const std::string& id, const std::string& name,
               bool removed = false) {
    Exec(
        "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, removed_at) "
        "VALUES ($1, $2, $3, 'mh', '{\"os\": \"linux\"}', $4)",
        {id, ws, name, removed ? db::Timestamp::At(T0) : db::Timestamp::Null()});
  }
};

TEST_F(AuthWorkspacesTest, CountsLeaveRemovedNodesOutAndLimitsComeFromTheRow) {
  const std::string ws = SignUp("u_a", "a@example.com");
  SignUp("u_b", "b@example.com");
  // The only node is a removed one, so the count must be 0 while the limit is still 5.
  AddNode(ws, "n_1", "one", true);
  auto empty = repo().GetWorkspace(bg_, ws, "u_a");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, (auth::Workspace{ws, "Personal", "free", 0, 5, 0, 5}));

  AddNode(ws, "n_2", "two");
  AddNode(ws, "n_3", "three");
  // Limit and plan change together here, so the expected 9 can come only from the row and not from
  // a constant tied to the plan.
  Exec("UPDATE workspaces SET node_limit = 9, plan = 'pro' WHERE id = $1", {ws});
  auto counted = repo().GetWorkspace(bg_, ws, "u_a");
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, (auth::Workspace{ws, "Personal", "pro", 2, 9, 2, 9}));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto listed, repo().ListWorkspaces(bg_, "u_a"));
  ASSERT_FALSE(listed.empty());
  // The list and the single lookup must agree on every field, counts included.
  EXPECT_EQ(listed.front(), *counted);

  // Not a member, and no such workspace, answer alike.
  EXPECT_THAT(repo().GetWorkspace(bg_, ws, "u_b"), ErrorIs(auth::ErrNotFound));
  EXPECT_THAT(repo().GetWorkspace(bg_, "w_missing", "u_a"), ErrorIs(auth::ErrNotFound));
}

TEST_F(AuthWorkspacesTest, EnsureFindsTheOldestOrMakesANewOne) {
  const std::string first = SignUp("u_a", "a@example.com");
  // Created an hour ahead, so the sign-up workspace is the older one and must come first both in
  // EnsureWorkspace and in the list.
  Exec(
      "INSERT INTO workspaces (id, name, created_at) VALUES ('w_later', 'L', now() + interval '1 "
      "hour')");
  Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_later', 'u_a')");
  auto ensured = repo().EnsureWorkspace(bg_, "u_a");
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->ID, first);
  auto all = repo().ListWorkspaces(bg_, "u_a");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, first);
  EXPECT_EQ((*all)[1].ID, "w_later");

  // An account without memberships gets a new workspace, named after its display name.
  Exec("DELETE FROM workspace_members WHERE user_id = 'u_a'");
  Exec("UPDATE users SET display_name = 'Jun' WHERE id = 'u_a'");
  auto made = repo().EnsureWorkspace(bg_, "u_a");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->Name, "Jun의 작업 공간");
  EXPECT_EQ(made->Plan, "free");
  EXPECT_EQ(made->NodeLimit, 5);
  EXPECT_EQ(made->ServerLimit, 5);
  EXPECT_EQ(made->NodeCount, 0);
  EXPECT_EQ(made->ID.size(), 28u);
  // Reads the membership row itself, since the returned workspace does not show the role.
  EXPECT_EQ(Scalar<std::string>("SELECT role FROM workspace_members WHERE workspace_id = $1 AND "
                                "user_id = 'u_a'",
                                {made->ID}),
            "owner");

  // Unknown and deleted accounts get none.
  EXPECT_THAT(repo().EnsureWorkspace(bg_, "u_missing"), ErrorIs(auth::ErrNotFound));
  // Soft deletion keeps u_a from getting a workspace although the call worked just before.
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  EXPECT_THAT(repo().EnsureWorkspace(bg_, "u_a"), ErrorIs(auth::ErrNotFound));
}

TEST_F(AuthWorkspacesTest, ConcurrentEnsuresOfOneAccountMakeOneWorkspace) {
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string user = "u_" + std::to_string(round);
    SignUp(user, user + "@example.com");
    // SignUp has already made a workspace, so both tables are emptied to make the racing calls
    // start from none. Clearing them in full also lets the row count below be exactly 1 in every
    // round.
    Exec("DELETE FROM workspace_members");
    Exec("DELETE FROM workspaces");
    // Prefilled with failures, so a call that never ran is caught by IsOk. Each racer writes only
    // its own slot.
    std::vector<Result<auth::Workspace>> results(4, Fail(Error::New("not run")));
    testing::Race(4, [&](int i) { results[i] = repo().EnsureWorkspace(bg_, user); });
    for (const auto& r : results) {
      ASSERT_THAT(r, IsOk());
      // All four callers must get the same workspace: one creates it and the others find it.
      EXPECT_EQ(r->ID, results[0]->ID);
    }
    EXPECT_EQ(Rows("workspaces"), 1) << "round " << round;
  }
}

TEST_F(AuthWorkspacesTest, LocaleIsKoOrEnOnly) {
  SignUp("u_a", "a@example.com");
  // Covers wrong case, empty, a region suffix and an unsupported language.
  for (const char* bad : {"EN", "", "ko-KR", "fr"}) {
    auto st = repo().UpdateLocale(bg_, "u_a", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st, ErrorMessage("auth: invalid locale"));
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto kept, repo().GetUser(bg_, "u_a"));
  // Still the sign-up value, so none of the four refused calls wrote anything.
  EXPECT_EQ(kept.Locale, "ko");
  ASSERT_TRUE(repo().UpdateLocale(bg_, "u_a", "en"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto updated, repo().GetUser(bg_, "u_a"));
  EXPECT_EQ(updated.Locale, "en");

  EXPECT_THAT(repo().UpdateLocale(bg_, "u_missing", "en"), ErrorIs(auth::ErrNotFound));
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  EXPECT_THAT(repo().UpdateLocale(bg_, "u_a", "ko"), ErrorIs(auth::ErrNotFound));
  EXPECT_THAT(repo().GetUser(bg_, "u_a"), ErrorIs(auth::ErrNotFound));
}

TEST_F(AuthWorkspacesTest, NodesViewListsLiveNodesByName) {
  const std::string ws = SignUp("u_a", "a@example.com");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto none, repo().ListNodes(bg_, ws));
  EXPECT_TRUE(none.empty());
  // Inserted out of name order, with bravo removed, so the expected result is alpha, then charlie.
  AddNode(ws, "n_c", "charlie");
  AddNode(ws, "n_a", "alpha");
  AddNode(ws, "n_b", "bravo", true);
  Exec(
      "UPDATE nodes SET tags = '{web,prod}', version = '1.2.3', last_status = '{\"load\": 1}', "
      "last_seen_at = $2 WHERE node_id = $1",
      {"n_c", T0});
  auto nodes = repo().ListNodes(bg_, ws);
  ASSERT_THAT(nodes, IsOk());
  ASSERT_EQ(nodes->size(), 2u);
  const auth::Node& a = (*nodes)[0];
  EXPECT_EQ(a.NodeID, "n_a");
  EXPECT_EQ(a.Info, R"({"os": "linux"})");
  // n_a was never updated, so these lines pin how unset columns read: no tags, an empty version,
  // and nullopt for status and last seen.
  EXPECT_TRUE(a.Tags.empty());
  EXPECT_EQ(a.Version, "");
  EXPECT_EQ(a.LastStatus, std::nullopt);
  EXPECT_EQ(a.LastSeenAt, std::nullopt);
  EXPECT_TRUE(a.CreatedAt.has_value());
  const auth::Node& c = (*nodes)[1];
  EXPECT_EQ(c.Name, "charlie");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"web", "prod"}));
  EXPECT_EQ(c.Version, "1.2.3");
  EXPECT_EQ(c.LastStatus, R"({"load": 1})");
  EXPECT_EQ(c.LastSeenAt, T0);
}

TEST_F(AuthWorkspacesTest, OwnerEmailsSkipDeletedAccounts) {
  const std::string ws = SignUp("u_a", "a@example.com");
  SignUp("u_b", "b@example.com");
  SignUp("u_c", "c@example.com");
  // No role is given for either member, yet u_c is expected among the owners below.
  Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ($1, 'u_b'), ($1, 'u_c')",
       {ws});
  Exec("UPDATE users SET locale = 'en' WHERE id = 'u_c'");
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_b", T0));
  std::vector<queries::GetWorkspaceOwnerEmailsRow> owners;
  // Calls the query directly in a read-only transaction and copies the rows out through the
  // captured vector.
  ASSERT_TRUE(store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(owners, queries::New(tx).GetWorkspaceOwnerEmails(bg_, ws));
    return Ok();
  }));
  // Of three members u_b is soft-deleted, which leaves u_a and u_c, each with its own locale.
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].Email, "a@example.com");
  EXPECT_EQ(owners[0].Locale, "ko");
  EXPECT_EQ(owners[1].Email, "c@example.com");
  EXPECT_EQ(owners[1].Locale, "en");
}

}  // namespace auth_repository_workspaces_test
}  // namespace
}  // namespace brimoth::store
