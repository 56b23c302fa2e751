/*
 * Exercises the enrollment repository against a real PostgreSQL database, because much of what it
 * promises comes from the tables and statements: uniqueness, JSON rendering, row order and the
 * single decision per request. The fixture builds a repository over the store of StoreTest, and
 * its Create helper inserts pending requests whose code and secret follow from the id. Tests then
 * act through the repository and check the returned rows, the stored rows or plain counts.
 * ApproveWithEntry is not exercised here.
 */
#include "src/central/store/enroll_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/conn.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {
namespace {
namespace enroll_repository_test {

using namespace std::chrono_literals;
using testing::Hash;
using testing::StoreTest;

const Time kT0 = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z
// Already spelled as jsonb prints it, with one space after each colon and comma and the shorter
// key first, so a stored record can be compared with this text byte for byte.
constexpr std::string_view kNodeRec = R"({"id": "n_1", "key": "AAAA"})";

class EnrollRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or skip in the base only leaves the base's own SetUp, so it has to be tested
    // again before store() is used. The test body doesn't run in either case, which is why repo()
    // may dereference without a check.
    if (HasFatalFailure() || IsSkipped()) return;
    repo_.emplace(NewEnrollRepository(store()));
  }

  EnrollRepository& repo() { return *repo_; }

  // Create("e_1") gives the user code "UC-e_1" and the hash of "poll-e_1", so requests with
  // different ids never collide on their codes. The creation time stays kT0 even when a test
  // passes an earlier expiry.
  Result<queries::Enrollment> Create(std::string id, Time expires = kT0 + 10min,
                                     std::string_view info = R"({"os": "linux"})") {
    return repo().CreateEnrollment(bg_, id, "UC-" + id, Hash("poll-" + id), kNodeRec, info,
                                   IPAddr::V4(198, 51, 100, 4), expires, kT0);
  }

  // Optional because the store it is built from is ready only once the base SetUp has run, later
  // than the fixture's constructor.
  std::optional<EnrollRepository> repo_;
};

TEST_F(EnrollRepositoryTest, CreatedEnrollmentReadsBackByIDAndCode) {
  auto created = Create("e_1");
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->ID, "e_1");
  EXPECT_EQ(created->UserCode, "UC-e_1");
  EXPECT_EQ(created->PollSecretHash, Hash("poll-e_1"));
  EXPECT_EQ(created->NodeRec.text, kNodeRec);
  EXPECT_EQ(created->Info.text, R"({"os": "linux"})");
  EXPECT_EQ(created->ClientIp, IPAddr::V4(198, 51, 100, 4));
  EXPECT_EQ(created->Status, "pending");
  EXPECT_FALSE(created->WorkspaceID.valid);
  EXPECT_FALSE(created->ApprovedBy.valid);
  EXPECT_EQ(created->ExpiresAt, db::Timestamp::At(kT0 + 10min));
  EXPECT_FALSE(created->LastPollAt.valid);
  EXPECT_EQ(created->CreatedAt, db::Timestamp::At(kT0));

  auto by_id = repo().GetEnrollmentByID(bg_, "e_1");
  ASSERT_THAT(by_id, IsOk());
  // Whole rows are compared, so a column that one of the lookups filled differently from the
  // insert would show up here without a check of its own.
  EXPECT_EQ(*by_id, *created);
  auto by_code = repo().GetEnrollmentByUserCode(bg_, "UC-e_1");
  ASSERT_THAT(by_code, IsOk());
  EXPECT_EQ(*by_code, *created);

  // The client address is the one optional input: absent, it must come back as no value and not as
  // some zero address.
  auto no_address = repo().CreateEnrollment(bg_, "e_2", "UC-2", Hash("p"), kNodeRec, "{}",
                                            std::nullopt, kT0, kT0);
  ASSERT_THAT(no_address, IsOk());
  EXPECT_FALSE(no_address->ClientIp.has_value());
}

TEST_F(EnrollRepositoryTest, MissingEnrollmentIsNotFound) {
  ASSERT_TRUE(Create("e_1"));
  for (auto r :
       {repo().GetEnrollmentByID(bg_, "nope"),
        repo().GetEnrollmentByUserCode(bg_, "uc-e_1"),  // the match is exact
        repo().ApproveEnrollment(bg_, "nope", "w_1", "u_1"), repo().DenyEnrollment(bg_, "nope")}) {
    ASSERT_THAT(r, ErrorIs(ErrNotFound));
    // Unlike a failed insert, these errors carry no operation name in front; the text begins with
    // the store's own transaction prefix.
    EXPECT_THAT(r, ErrorMessage("store: transaction callback: store: record not found"));
  }
}

TEST_F(EnrollRepositoryTest, RefusedInsertsAreWrappedAndStoreNothing) {
  ASSERT_TRUE(Create("e_1"));
  // Each case breaks one rule and is otherwise valid, so the SQL state names its cause: 22P02 is
  // text that doesn't parse as JSON, 23502 a NULL in a required column. The missing info gives
  // 23502 because empty text is sent as NULL. The id "e_x" can be used again and again only
  // because none of these inserts leaves a row.
  struct Case {
    const char* name;
    std::string id, code, node_rec, info;
    Time created;
    std::string_view sqlstate;
  } cases[] = {
      {"duplicate id", "e_1", "UC-x", std::string(kNodeRec), "{}", kT0, db::kUniqueViolation},
      {"duplicate code", "e_x", "UC-e_1", std::string(kNodeRec), "{}", kT0, db::kUniqueViolation},
      {"node record not JSON", "e_x", "UC-x", "not json", "{}", kT0, "22P02"},
      {"info not JSON", "e_x", "UC-x", std::string(kNodeRec), "{", kT0, "22P02"},
      {"missing info", "e_x", "UC-x", std::string(kNodeRec), "", kT0, "23502"},
      {"zero creation time", "e_x", "UC-x", std::string(kNodeRec), "{}", Time{}, "23502"},
  };
  for (const auto& c : cases) {
    auto r = repo().CreateEnrollment(bg_, c.id, c.code, Hash("p"), c.node_rec, c.info, std::nullopt,
                                     kT0 + 10min, c.created);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(db::SqlState(r.error()), c.sqlstate) << c.name << ": " << r.error().Message();
    EXPECT_THAT(
        r, ErrorMessage(::testing::StartsWith("create enrollment: store: transaction callback: ")))
        << c.name;
  }
  // The one row is the e_1 created first, the target of both duplicate cases.
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments"), 1);
}

TEST_F(EnrollRepositoryTest, DocumentsReadBackInTheDatabaseRendering) {
  // The input has a doubled space, a line break, unsorted keys and "a" given twice. jsonb keeps
  // the last "a", orders the keys and normalises the spacing, so callers can't expect the bytes
  // they sent to come back.
  auto created = Create("e_1", kT0, "{\"zeta\":  1,\n \"a\": [1,2], \"a\": \"last\"}");
  ASSERT_THAT(created, IsOk());
  auto got = repo().GetEnrollmentByID(bg_, "e_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Info.text, R"({"a": "last", "zeta": 1})");
}

TEST_F(EnrollRepositoryTest, EnrollmentIsDecidedOnce) {
  ASSERT_TRUE(Create("e_1", kT0 - 1h));  // expired but pending: the expiry is the caller's test
  auto approved = repo().ApproveEnrollment(bg_, "e_1", "w_1", "u_1");
  ASSERT_THAT(approved, IsOk());
  EXPECT_EQ(approved->Status, "approved");
  EXPECT_EQ(approved->WorkspaceID, db::NullText::Of("w_1"));
  EXPECT_EQ(approved->ApprovedBy, db::NullText::Of("u_1"));

  ASSERT_TRUE(Create("e_2"));
  auto denied = repo().DenyEnrollment(bg_, "e_2");
  ASSERT_THAT(denied, IsOk());
  EXPECT_EQ(denied->Status, "denied");
  EXPECT_FALSE(denied->WorkspaceID.valid);

  // The four calls run in order while the array is being initialised, so all of them have been
  // attempted before the first check and before the rows are read again below.
  struct Case {
    const char* name;
    Result<queries::Enrollment> r;
  } cases[] = {
      {"approve approved", repo().ApproveEnrollment(bg_, "e_1", "w_2", "u_2")},
      {"deny approved", repo().DenyEnrollment(bg_, "e_1")},
      {"approve denied", repo().ApproveEnrollment(bg_, "e_2", "w_2", "u_2")},
      {"deny denied", repo().DenyEnrollment(bg_, "e_2")},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_THAT(c.r, ErrorIs(ErrNotFound)) << c.name;
  }
  auto e1 = repo().GetEnrollmentByID(bg_, "e_1");
  ASSERT_TRUE(e1);
  // Equality with the row returned by the first approval shows that the refused second one didn't
  // leave w_2 or u_2 behind.
  EXPECT_EQ(*e1, *approved);
  auto e2 = repo().GetEnrollmentByID(bg_, "e_2");
  ASSERT_TRUE(e2);
  EXPECT_EQ(*e2, *denied);
}

TEST_F(EnrollRepositoryTest, EmptyApproverIsStoredAsNull) {
  ASSERT_TRUE(Create("e_1"));
  auto approved = repo().ApproveEnrollment(bg_, "e_1", "w_1", "");
  ASSERT_THAT(approved, IsOk());
  EXPECT_FALSE(approved->ApprovedBy.valid);
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE approved_by IS NULL"), 1);
}

TEST_F(EnrollRepositoryTest, ConcurrentDecisionsLetExactlyOneWin) {
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string id = "e_" + std::to_string(round);
    ASSERT_TRUE(Create(id));
    // Both start as a failure that isn't ErrNotFound. Should one side of the race never run, it
    // would count as the loser and then fail the check on its error, instead of passing unnoticed.
    Result<queries::Enrollment> approve = Fail(Error::New("not run"));
    Result<queries::Enrollment> deny = Fail(Error::New("not run"));
    // Each side writes its own variable, so the results need no lock. A fresh id per round gives
    // every race a request that is still pending.
    testing::Race(2, [&](int i) {
      if (i == 0) {
        approve = repo().ApproveEnrollment(bg_, id, "w_1", "u_1");
      } else {
        deny = repo().DenyEnrollment(bg_, id);
      }
    });
    // Two successes and two failures both make these values equal, so the one test rules out a
    // double decision as well as a lost one.
    ASSERT_NE(approve.has_value(), deny.has_value()) << "round " << round;
    const auto& loser = approve ? deny : approve;
    EXPECT_THAT(loser, ErrorIs(ErrNotFound));
    auto got = repo().GetEnrollmentByID(bg_, id);
    ASSERT_TRUE(got);
    // The stored status must agree with the side that reported success.
    EXPECT_EQ(got->Status, approve ? "approved" : "denied");
  }
}

TEST_F(EnrollRepositoryTest, PollTimeIsSetWhateverTheStatus) {
  ASSERT_TRUE(Create("e_1"));
  ASSERT_TRUE(repo().DenyEnrollment(bg_, "e_1"));
  ASSERT_TRUE(repo().UpdateEnrollmentPoll(bg_, "e_1", kT0 + 3s));
  auto got = repo().GetEnrollmentByID(bg_, "e_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastPollAt, db::Timestamp::At(kT0 + 3s));
  EXPECT_EQ(got->Status, "denied");
  // An update that matches no row is not an error, so a poll for an unknown id is accepted
  // silently.
  EXPECT_TRUE(repo().UpdateEnrollmentPoll(bg_, "nope", kT0));
}

// An approved enrollment stays for its node kCollectAfterExpiry longer than the others.
TEST_F(EnrollRepositoryTest, CleanExpiredKeepsTheBoundaryAndApprovedRowsForTheirNode) {
  // Five requests sit on or just past the two cutoffs. One microsecond is the finest step a
  // PostgreSQL timestamp holds, so each "gone" row is the nearest one that may be deleted. "keep"
  // expires exactly at t and "keep_approved" exactly at t - kCollectAfterExpiry; both stay because
  // the comparisons are strict, which leaves two rows.
  const Time t = kT0 + 1h;
  ASSERT_TRUE(Create("keep", t));
  ASSERT_TRUE(Create("gone_pending", t - 1us));
  ASSERT_TRUE(Create("gone_denied", t - 1us));
  ASSERT_TRUE(repo().DenyEnrollment(bg_, "gone_denied"));
  ASSERT_TRUE(Create("keep_approved", t - kCollectAfterExpiry));
  ASSERT_TRUE(repo().ApproveEnrollment(bg_, "keep_approved", "w_1", "u_1"));
  ASSERT_TRUE(Create("gone_approved", t - kCollectAfterExpiry - 1us));
  ASSERT_TRUE(repo().ApproveEnrollment(bg_, "gone_approved", "w_1", "u_1"));
  ASSERT_TRUE(repo().CleanExpired(bg_, t));
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments"), 2);
  EXPECT_TRUE(repo().GetEnrollmentByID(bg_, "keep"));
  EXPECT_TRUE(repo().GetEnrollmentByID(bg_, "keep_approved"));
}

TEST_F(EnrollRepositoryTest, TrustEntriesByWorkspaceReturnsTheWholeChainInOrder) {
  Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
  // Inserted out of order, so the result's order comes from the statement.
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "SELECT 'w_1', g, sha256(g::text::bytea), jsonb_build_object('seq', g, 'kind', 'x'), 'x' "
      "FROM generate_series(0, 1499) AS g ORDER BY g DESC");
  // A second workspace with an entry at the same seq as one of the first: were the read not
  // limited to its workspace, the count below would be 1501.
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "VALUES ('w_2', 0, '\\x00', '{\"seq\": 0, \"kind\": \"genesis\"}', 'genesis')");

  auto entries = repo().TrustEntriesByWorkspace(bg_, "w_1");
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 1500u);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    // jsonb puts the shorter key first, so "seq" precedes "kind" whatever order the object was
    // built in. Since the text contains the index, this checks order and content together.
    ASSERT_EQ((*entries)[i], "{\"seq\": " + std::to_string(i) + ", \"kind\": \"x\"}") << i;
  }

  // Neither an unknown workspace nor an empty id is an error; the read just finds no entries.
  for (const char* ws : {"w_none", ""}) {
    auto none = repo().TrustEntriesByWorkspace(bg_, ws);
    ASSERT_THAT(none, IsOk());
    EXPECT_TRUE(none->empty());
  }
}

}  // namespace enroll_repository_test
}  // namespace
}  // namespace brimoth::store
