/*
 * Checks release registration with the global pause, and workspace suspension, by writing through
 * the repositories and reading the state back. Two database fixtures serve the two repositories,
 * and their small helpers record a failed call as a test failure before handing back a plain
 * value. A last test builds both repositories over a null store and needs no database at all.
 */
#include "src/central/store/release_repository.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/base/testing/matchers.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::store {
namespace {
namespace release_repository_test {

using namespace std::chrono_literals;
using ::testing::Field;
using ::testing::Optional;

const Time kNow = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

class ReleaseRepositoryTest : public testing::StoreTest {
 protected:
  void Upsert(std::string_view version, Time published, bool security = false) {
    auto st = releases_.Upsert(bg_, version, published, security);
    ASSERT_THAT(st, IsOk());
  }
  std::optional<Release> Get(std::string_view version) {
    auto r = releases_.Get(bg_, version);
    EXPECT_THAT(r, IsOk());
    // A failed read also comes back as nullopt, but the expectation above has by then marked the
    // test as failed.
    return r.value_or(std::nullopt);
  }
  std::optional<Release> Latest() {
    auto r = releases_.Latest(bg_);
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::nullopt);
  }

  ReleaseRepository releases_ = NewReleaseRepository(&store());
};

TEST_F(ReleaseRepositoryTest, LatestIsTheNewestPublicationNotTheLastRegistration) {
  EXPECT_EQ(Latest(), std::nullopt);
  EXPECT_EQ(Get("1.0.0"), std::nullopt);

  // The newer publication is registered first, so picking the most recently inserted row would
  // wrongly give 1.0.0.
  Upsert("1.1.0", kNow);
  Upsert("1.0.0", kNow - 24h);
  EXPECT_EQ(Latest(), (Release{"1.1.0", kNow, false, false}));
  EXPECT_EQ(Get("1.0.0"), (Release{"1.0.0", kNow - 24h, false, false}));
}

TEST_F(ReleaseRepositoryTest, RegisteringAgainMovesOnlyThePublicationTime) {
  Upsert("1.0.0", kNow - 24h);
  ASSERT_TRUE(releases_.SetPaused(bg_, true));
  // Passes security=true for a version registered without it. The expected row has the new time,
  // still paused and still not a security release, so the conflict path updates the time alone.
  Upsert("1.0.0", kNow, /*security=*/true);
  EXPECT_EQ(Get("1.0.0"), (Release{"1.0.0", kNow, true, false}));
}

TEST_F(ReleaseRepositoryTest, PauseReachesEveryRowButNotLaterRegistrations) {
  Upsert("1.0.0", kNow - 48h);
  Upsert("1.1.0", kNow - 24h, /*security=*/true);
  ASSERT_TRUE(releases_.SetPaused(bg_, true));
  ASSERT_TRUE(releases_.SetPaused(bg_, true));  // rows already paused are no error
  EXPECT_THAT(Get("1.0.0"), Optional(Field(&Release::Paused, true)));
  EXPECT_THAT(Get("1.1.0"), Optional(Field(&Release::Paused, true)));

  // The pause is a flag on existing rows and not a setting of its own, so a version registered
  // during a pause starts unpaused and becomes the latest.
  Upsert("1.2.0", kNow);
  EXPECT_EQ(Latest(), (Release{"1.2.0", kNow, false, false}));

  ASSERT_TRUE(releases_.SetPaused(bg_, false));
  for (auto v : {"1.0.0", "1.1.0", "1.2.0"}) {
    EXPECT_THAT(Get(v), Optional(Field(&Release::Paused, false))) << v;
  }
  // Setting and clearing the pause must leave the other flag of the row alone.
  EXPECT_THAT(Get("1.1.0"), Optional(Field(&Release::Security, true)));
}

class WorkspaceAdminRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(
          tx.Exec(bg_, "INSERT INTO workspaces (id, name) VALUES ('w_1', 'a'), ('w_2', 'b')"));
      return Ok();
    });
    ASSERT_THAT(st, IsOk());
  }
  std::vector<std::string> Suspended() {
    auto r = admin_.SuspendedWorkspaces(bg_);
    EXPECT_THAT(r, IsOk());
    auto ids = r.value_or(std::vector<std::string>{});
    // The repository promises no order, so the ids are sorted to make the comparisons stable.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Reads the column directly, because the repository tells only whether a workspace is suspended
  // and not since when.
  Result<Time> SuspendedAt(std::string_view ws) {
    Time at{};
    BRIMOTH_RETURN_IF_ERROR(store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      const db::Param args[] = {ws};
      return tx.QueryRow(bg_, "SELECT suspended_at FROM workspaces WHERE id = $1", args).Scan(at);
    }));
    return at;
  }

  WorkspaceAdminRepository admin_ = NewWorkspaceAdminRepository(&store());
};

TEST_F(WorkspaceAdminRepositoryTest, SuspendResumeAndList) {
  EXPECT_TRUE(Suspended().empty());
  EXPECT_EQ(admin_.IsSuspended(bg_, "w_1"), false);

  ASSERT_TRUE(admin_.SetSuspended(bg_, "w_1", true, kNow - 365 * 24h));
  ASSERT_TRUE(admin_.SetSuspended(bg_, "w_2", true, kNow));
  ASSERT_TRUE(admin_.SetSuspended(bg_, "w_2", true, kNow + 1h));  // a second suspension moves it
  EXPECT_EQ(SuspendedAt("w_2"), kNow + 1h);
  EXPECT_EQ(Suspended(), (std::vector<std::string>{"w_1", "w_2"}));
  EXPECT_EQ(admin_.IsSuspended(bg_, "w_1"), true);

  ASSERT_TRUE(admin_.SetSuspended(bg_, "w_2", false, kNow + 2h));
  // Resuming an active workspace still finds its row, so it succeeds; only an unknown id is
  // reported as not found.
  ASSERT_TRUE(admin_.SetSuspended(bg_, "w_2", false, kNow + 3h));  // resuming an active one
  EXPECT_EQ(Suspended(), std::vector<std::string>{"w_1"});
  EXPECT_EQ(admin_.IsSuspended(bg_, "w_2"), false);
}

TEST_F(WorkspaceAdminRepositoryTest, UnknownWorkspaceIsTheIdentityServicesNotFound) {
  auto st = admin_.SetSuspended(bg_, "w_none", true, kNow);
  // ErrorIs accepts the wrapped error here, while the read below returns the bare one and is held
  // to the stricter IsError.
  ASSERT_THAT(st, ErrorIs(auth::ErrNotFound));
  EXPECT_THAT(st, ErrorMessage("store: transaction callback: auth: not found"));
  EXPECT_TRUE(Suspended().empty());

  auto is = admin_.IsSuspended(bg_, "w_none");
  ASSERT_THAT(is, IsError(auth::ErrNotFound));  // itself, not wrapped
}

// A plain TEST without the store fixture: the null check comes before any use of the store, so
// these calls work without a server.
TEST(ReleaseRepositoriesNoDatabase, EveryOperationFailsUntouched) {
  const Context bg = Context::Background();
  const ReleaseRepository releases = NewReleaseRepository(nullptr);
  const auto no_releases = ErrorMessage("store: release repository has no database");
  EXPECT_THAT(releases.Upsert(bg, "1", kNow, false), no_releases);
  EXPECT_THAT(releases.Get(bg, "1"), no_releases);
  EXPECT_THAT(releases.Latest(bg), no_releases);
  EXPECT_THAT(releases.SetPaused(bg, true), no_releases);
  const WorkspaceAdminRepository admin = NewWorkspaceAdminRepository(nullptr);
  const auto no_admin = ErrorMessage("store: workspace admin repository has no database");
  EXPECT_THAT(admin.SetSuspended(bg, "w", true, kNow), no_admin);
  EXPECT_THAT(admin.IsSuspended(bg, "w"), no_admin);
  EXPECT_THAT(admin.SuspendedWorkspaces(bg), no_admin);
}

}  // namespace release_repository_test
}  // namespace
}  // namespace brimoth::store
