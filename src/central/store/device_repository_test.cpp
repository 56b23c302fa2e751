/*
 * Runs the device repository against a database through the StoreTest fixture and checks both what
 * calls return and what the tables hold afterwards. Requests come from one builder that derives
 * the id, pair code and device document from a short suffix. Instants are passed in as offsets
 * from one fixed time, so expiry is tested at exact boundaries without waiting. Rows the
 * repository has no call to create, such as users, workspaces and trust entries, are inserted with
 * plain SQL.
 */
#include "src/central/store/device_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/conn.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {
namespace {
namespace device_repository_test {

using namespace std::chrono_literals;
using testing::StoreTest;

const Time kT0 = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

class DeviceRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion or skip in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    repo_.emplace(NewDeviceRepository(store()));
  }

  DeviceRepository& repo() { return *repo_; }

  // Request("1") has id pdv_1, code CODE-1 and device d_1, belongs to u_1 and expires at kT0 +
  // 10min. Different suffixes therefore never collide on a unique key unless a test overwrites a
  // field.
  static PendingDevice Request(std::string id, Time created = kT0, std::string user = "u_1") {
    return PendingDevice{
        .ID = "pdv_" + id,
        .UserID = std::move(user),
        .PairCode = "CODE-" + id,
        .DeviceRec = R"({"id": "d_)" + id + R"(", "name": "laptop"})",
        .ExpiresAt = created + 10min,
        .CreatedAt = created,
    };
  }

  // Optional because the repository has no default constructor and the store is ready only after
  // the base SetUp.
  std::optional<DeviceRepository> repo_;
};

TEST_F(DeviceRepositoryTest, FiledRequestReadsBackByIDAndPairCode) {
  auto req = Request("1");
  // Key order and spacing differ on purpose from the form read back, so the comparison has to be
  // made with an adjusted copy of the request.
  req.DeviceRec = "{\"name\":  \"laptop\",\n\"id\": \"d_1\"}";
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, req, 3));

  auto by_id = repo().GetPendingDeviceByID(bg_, "pdv_1");
  ASSERT_THAT(by_id, IsOk());
  auto want = req;
  want.DeviceRec = R"({"id": "d_1", "name": "laptop"})";  // equal as JSON, not byte for byte
  EXPECT_EQ(*by_id, want);
  auto by_code = repo().GetPendingDeviceByPairCode(bg_, "CODE-1");
  ASSERT_THAT(by_code, IsOk());
  EXPECT_EQ(*by_code, want);

  // Both lookups must report a missing row in the same way, with the store's prefix still in front
  // of the sentinel's text.
  for (auto r : {repo().GetPendingDeviceByID(bg_, "pdv_none"),
                 repo().GetPendingDeviceByPairCode(bg_, "code-1")}) {  // the match is exact
    ASSERT_THAT(r, ErrorIs(ErrNotFound));
    EXPECT_THAT(r, ErrorMessage("store: transaction callback: store: record not found"));
  }
}

TEST_F(DeviceRepositoryTest, CapCountsOnlyOpenRequestsAtTheFilingInstant) {
  for (const char* id : {"1", "2", "3"})
    ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request(id), 3));
  // One second on, the first three are still open until kT0 + 10min, so the count is 3 against a
  // limit of 3.
  auto over = repo().CreatePendingDevice(bg_, Request("4", kT0 + 1s), 3);
  ASSERT_THAT(over, IsError(ErrPendingDeviceLimit));  // bare
  EXPECT_THAT(repo().CountActivePendingDevices(bg_, "u_1", kT0 + 1s), IsOkAndHolds(3));

  // The first three expire at kT0 + 10min: at that very instant they no longer count.
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("5", kT0 + 10min), 3));
  EXPECT_THAT(repo().CountActivePendingDevices(bg_, "u_1", kT0 + 10min), IsOkAndHolds(1));

  // A denial and a cached approval free their slots too.
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("6", kT0 + 10min), 3));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("7", kT0 + 10min), 3));
  // Requests 5, 6 and 7 now hold all three slots.
  EXPECT_FALSE(repo().CreatePendingDevice(bg_, Request("8", kT0 + 10min), 3));
  // The empty heads match because this test gives u_1 no workspaces, so there are no chains to
  // compare.
  ASSERT_TRUE(repo().DenyPendingDevice(bg_, "pdv_5", kT0 + 10min, {}));
  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_6", 4));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("8", kT0 + 10min), 3));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("9", kT0 + 10min), 3));
  // Request 7 stayed open while 5 and 6 gave up their slots to 8 and 9, which makes three again.
  EXPECT_THAT(repo().CountActivePendingDevices(bg_, "u_1", kT0 + 10min), IsOkAndHolds(3));

  // Another user's requests are counted apart; a limit of 0 refuses every request.
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("10", kT0 + 10min, "u_2"), 1));
  auto zero = repo().CreatePendingDevice(bg_, Request("11", kT0, "u_3"), 0);
  ASSERT_THAT(zero, IsError(ErrPendingDeviceLimit));
  // Stored are 1 to 3, 5 to 9 and 10, nine in all; 4, the first try of 8, and 11 left no row.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 9);
}

TEST_F(DeviceRepositoryTest, TakenPairCodeOrIDWritesNothing) {
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("1"), 3));
  auto same_code = Request("2");
  same_code.PairCode = "CODE-1";
  auto r = repo().CreatePendingDevice(bg_, same_code, 3);
  ASSERT_THAT(r, IsError(ErrPairCodeTaken));

  // Here the code CODE-3 is free and only the id clashes, yet the error is the same one.
  auto same_id = Request("3");
  same_id.ID = "pdv_1";
  r = repo().CreatePendingDevice(bg_, same_id, 3);
  ASSERT_THAT(r, IsError(ErrPairCodeTaken));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 1);

  // At the cap the limit is tested first.
  r = repo().CreatePendingDevice(bg_, same_code, 1);
  ASSERT_THAT(r, IsError(ErrPendingDeviceLimit));
}

TEST_F(DeviceRepositoryTest, OtherFailuresAreWrapped) {
  auto bad = Request("1");
  // Locking and counting succeed with this document; the insert is the statement that fails, as
  // the text cannot be parsed as JSON.
  bad.DeviceRec = "not json";
  auto r = repo().CreatePendingDevice(bg_, bad, 3);
  ASSERT_FALSE(r);
  // The SQLSTATE, PostgreSQL's code for invalid text input, can still be read through both layers
  // of wrapping.
  EXPECT_EQ(db::SqlState(r.error()), "22P02");
  EXPECT_THAT(
      r,
      ErrorMessage(::testing::StartsWith("create pending device: store: transaction callback: ")));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 0);
}

// Were the filings not serialised per user, several could each count two open requests and all
// insert, leaving more than three.
TEST_F(DeviceRepositoryTest, ConcurrentFilingsForTheLastSlotStoreExactlyOne) {
  constexpr int kFilings = 4;
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string r_text = std::to_string(round);
    // A fresh user each round starts from an empty cap, so rows of earlier rounds need no cleaning
    // up.
    const std::string user = "u_" + r_text;
    ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request(r_text + "_1", kT0, user), 3));
    ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request(r_text + "_2", kT0, user), 3));
    // Sized before the race, so each filing writes only its own element and no lock is needed
    // around the results.
    std::vector<Status> results(kFilings);
    testing::Race(kFilings, [&](int i) {
      results[i] =
          repo().CreatePendingDevice(bg_, Request(r_text + "_c" + std::to_string(i), kT0, user), 3);
    });
    int stored = 0;
    for (auto& r : results) {
      if (r) {
        ++stored;
      } else {
        // The filings carry distinct ids and codes, so losing can only mean the limit, not a taken
        // code.
        EXPECT_THAT(r, IsError(ErrPendingDeviceLimit));
      }
    }
    EXPECT_EQ(stored, 1) << "round " << round;
  }
  // Each round leaves its two prepared requests and the one winner.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 3 * testing::kRaceRounds);
}

TEST_F(DeviceRepositoryTest, DenialIsOneGuardedWrite) {
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("1"), 3));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("2"), 3));
  // Expired but open: expiry is not looked at.
  auto denied = repo().DenyPendingDevice(bg_, "pdv_1", kT0 + 1h, {});
  ASSERT_THAT(denied, IsOk());
  EXPECT_EQ(denied->DeniedAt, kT0 + 1h);
  EXPECT_FALSE(denied->ApprovedSeq.has_value());
  EXPECT_EQ(denied->PairCode, "CODE-1");

  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_2", 7));
  // Already denied, already approved and unknown all give the same error; the repository does not
  // tell them apart.
  for (const char* id : {"pdv_1", "pdv_2", "pdv_none"}) {
    auto r = repo().DenyPendingDevice(bg_, id, kT0 + 2h, {});
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r, ErrorIs(ErrNotFound)) << id;
  }
  auto got = repo().GetPendingDeviceByID(bg_, "pdv_1");
  ASSERT_TRUE(got);
  // The refused second denial at kT0 + 2h must not have moved the first denial's time.
  EXPECT_EQ(got->DeniedAt, kT0 + 1h);
}

// A denial is written only while the owner's chains stand where the caller read them.
TEST_F(DeviceRepositoryTest, DenialStandsOnTheChainHeadsItWasGiven) {
  Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
  Sql("INSERT INTO workspaces (id, name) VALUES ('w_a', 'a'), ('w_b', 'b')");
  Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_a', 'u_1'), "
      "('w_b', 'u_1')");
  // The series includes both ends, so w_a has entries 0 to 4 and its head is 4. Nothing is
  // inserted for w_b, whose head is therefore -1.
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "SELECT 'w_a', g, sha256(g::text::bytea), '{}', 'add_device' FROM generate_series(0, 4) g");
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("1"), 3));
  // In order: no heads at all, w_b missing, w_a one behind, w_b ahead of its empty chain, and a
  // workspace too many. The first, second and last differ in size; the other two differ only in a
  // seq.
  for (const ChainHeads& stale :
       {ChainHeads{}, ChainHeads{{"w_a", 4}}, ChainHeads{{"w_a", 3}, {"w_b", -1}},
        ChainHeads{{"w_a", 4}, {"w_b", 0}}, ChainHeads{{"w_a", 4}, {"w_b", -1}, {"w_c", -1}}}) {
    auto r = repo().DenyPendingDevice(bg_, "pdv_1", kT0, stale);
    ASSERT_THAT(r, ErrorIs(ErrChainMoved));
  }
  auto open = repo().GetPendingDeviceByID(bg_, "pdv_1");
  ASSERT_TRUE(open);
  // None of the five refusals may have written the denial.
  EXPECT_FALSE(open->DeniedAt);
  auto denied = repo().DenyPendingDevice(bg_, "pdv_1", kT0, {{"w_a", 4}, {"w_b", -1}});
  ASSERT_THAT(denied, IsOk());
  EXPECT_EQ(denied->DeniedAt, kT0);
}

TEST_F(DeviceRepositoryTest, ApprovalIsCachedOnce) {
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("1"), 3));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("2"), 3));
  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_1", 5));
  // The second call reports success although the cached 5 stays.
  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_1", 9));
  auto got = repo().GetPendingDeviceByID(bg_, "pdv_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ApprovedSeq, 5);

  ASSERT_TRUE(repo().DenyPendingDevice(bg_, "pdv_2", kT0 + 1s, {}));
  // Unlike a denial, which refuses an approved request, caching an approval goes through on a
  // denied one, and the row then carries both marks.
  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_2", 6));
  got = repo().GetPendingDeviceByID(bg_, "pdv_2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ApprovedSeq, 6);
  EXPECT_EQ(got->DeniedAt, kT0 + 1s);

  EXPECT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_none", 1));
}

TEST_F(DeviceRepositoryTest, CleanExpiredKeepsTheBoundaryAndDeletesEarlierInAnyState) {
  const Time t = kT0 + 10min;  // every request below expires at kT0 + 10min unless moved
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, Request("keep"), 3));
  auto early = [t](std::string id) {
    auto r = Request(id);
    // A microsecond is the finest step a PostgreSQL timestamp holds, so this is the latest expiry
    // that still lies before t.
    r.ExpiresAt = t - 1us;
    return r;
  };
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, early("open"), 3));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, early("denied"), 3));
  // This also frees a slot: keep, open and denied fill the limit of 3, so the filing of the
  // approved one would otherwise be refused.
  ASSERT_TRUE(repo().DenyPendingDevice(bg_, "pdv_denied", kT0, {}));
  ASSERT_TRUE(repo().CreatePendingDevice(bg_, early("approved"), 3));
  ASSERT_TRUE(repo().MarkPendingDeviceApproved(bg_, "pdv_approved", 3));

  ASSERT_TRUE(repo().CleanExpiredPendingDevices(bg_, t));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 1);
  EXPECT_TRUE(repo().GetPendingDeviceByID(bg_, "pdv_keep"));
}

TEST_F(DeviceRepositoryTest, TouchBindsADeviceToItsFirstWorkspace) {
  auto empty = repo().DeviceLastSeen(bg_, "w_1");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(repo().TouchDevice(bg_, "d_1", "w_1", "u_1", kT0));
  // A stored user agent is cleared by the next touch of the same workspace.
  auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
    // Inserted directly because TouchDevice always records a time, and a row without one is needed
    // to show that the listing skips it.
    auto r = tx.Exec(bg_,
                     "INSERT INTO devices_meta (device_id, workspace_id, user_id, user_agent) "
                     "VALUES ('d_never', 'w_1', 'u_1', 'ua')");
    if (!r) return Fail(r.error());
    // The first touch left the user agent null, so one is set here to make the later clearing
    // visible.
    r = tx.Exec(bg_, "UPDATE devices_meta SET user_agent = 'ua' WHERE device_id = 'd_1'");
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_THAT(st, IsOk());

  // Same workspace but another user: the time moves on, while the row keeps u_1, as the last query
  // checks.
  ASSERT_TRUE(repo().TouchDevice(bg_, "d_1", "w_1", "u_2", kT0 + 1min));
  ASSERT_TRUE(repo().TouchDevice(bg_, "d_1", "w_2", "u_2", kT0 + 2min));  // no error
  ASSERT_TRUE(repo().TouchDevice(bg_, "d_2", "w_2", "u_2", kT0 + 3min));

  auto w1 = repo().DeviceLastSeen(bg_, "w_1");
  ASSERT_THAT(w1, IsOk());
  EXPECT_EQ(*w1, (std::map<std::string, Time>{{"d_1", kT0 + 1min}}));  // d_never has no time
  auto w2 = repo().DeviceLastSeen(bg_, "w_2");
  ASSERT_TRUE(w2);
  // The touch of d_1 from w_2 succeeded without effect, so only d_2 is listed here.
  EXPECT_EQ(*w2, (std::map<std::string, Time>{{"d_2", kT0 + 3min}}));
  EXPECT_EQ(Count("SELECT count(*) FROM devices_meta WHERE device_id = 'd_1' AND "
                  "workspace_id = 'w_1' AND user_id = 'u_1' AND user_agent IS NULL"),
            1);
}

}  // namespace device_repository_test
}  // namespace
}  // namespace brimoth::store
