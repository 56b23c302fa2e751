/*
 * Checks the node repository against a real database, mostly around the fixed time kNow so that
 * expiry limits can be hit exactly. The fixture creates two workspaces. Helpers write set-up rows
 * directly, while the repository under test does the node inserts and the reads being judged.
 * Where the repository hides something, such as a removed node or a NULL column, tests read the
 * raw row instead. The final test needs no database, because it uses a repository with a null
 * store.
 */
#include "src/central/store/node_repository.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::store {
namespace {
namespace node_repository_test {

using namespace std::chrono_literals;

constexpr std::string_view kWs = "w_one";
const Time kNow = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

class NodeRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a usable database the insert below would only add a second, misleading failure.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO workspaces (id, name) VALUES ($1, 'one'), ('w_two', 'two')", {kWs});
  }

  // Runs one statement in its own committed transaction, so the repository's later transactions
  // see it. The assertion ends only this helper; the calling test goes on.
  void Exec(std::string_view sql, std::vector<db::Param> args = {}) {
    auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg_, sql, args));
      return Ok();
    });
    ASSERT_THAT(st, IsOk());
  }
  // The user insert skips an existing id, so one user can join several workspaces, as u_a does.
  // For such a user the `deleted` flag has no effect.
  void AddMember(std::string_view ws, std::string_view user, bool deleted = false) {
    Exec(
        "INSERT INTO users (id, email, email_verified, locale, deleted_at) "
        "VALUES ($1, $1 || '@example.com', true, 'en', $2) ON CONFLICT DO NOTHING",
        {user, deleted ? db::Timestamp::At(kNow) : db::Timestamp::Null()});
    Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ($1, $2)", {ws, user});
  }
  // Reads the row whatever its removal state, with the columns Get does not return. If the read
  // fails, the test is marked failed and a default row comes back.
  queries::Node Row(std::string_view id) {
    queries::Node out;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(out, queries::New(tx).GetNodeAnyStatusByID(bg_, id));
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
    return out;
  }
  // The creation time is set explicitly to a day before kNow. A zero time would be replaced on
  // write, and the node would then not compare equal after reading.
  Node Sample(std::string id, std::optional<Time> expires = std::nullopt,
              std::string machine = "mh_1", std::string ws = std::string(kWs)) {
    return {std::move(id),        std::move(ws), "web-1", {"prod", "eu"}, std::move(machine),
            R"({"os": "linux"})", "1.2.3",       expires, kNow - 24h};
  }
  void Create(const Node& n) {
    auto st = repo_.Create(bg_, n);
    ASSERT_THAT(st, IsOk());
  }
  // Shortens each target to "node/user" so that order and pairing can be compared in one string.
  std::vector<std::string> Targets(Time now, Duration window) {
    auto r = repo_.ListExpiringForMail(bg_, now, window);
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> out;
    if (r) {
      for (const auto& t : *r) out.push_back(t.NodeID + "/" + t.UserID);
    }
    return out;
  }

  // Built together with the fixture, before SetUp has run, so at this point it may only take the
  // store's address.
  NodeRepository repo_ = NewNodeRepository(&store());
};

TEST_F(NodeRepositoryTest, CreateStoresDefaultsForAbsentValues) {
  Time before = SystemClock().Now();
  Create({"n_bare", std::string(kWs), "bare", {}, "", "", "", std::nullopt, Time{}});
  Time after = SystemClock().Now();

  // The raw row is needed to see NULL, since Get turns a NULL version into an empty string.
  queries::Node row = Row("n_bare");
  EXPECT_TRUE(row.Tags.empty());
  EXPECT_EQ(row.Info.text, "{}");
  EXPECT_FALSE(row.Version.valid);
  EXPECT_FALSE(row.KeyExpiresAt.valid);
  EXPECT_EQ(row.MachineHash, "");
  EXPECT_TRUE(row.LastStatus.empty());
  EXPECT_FALSE(row.LastSeenAt.valid);
  EXPECT_FALSE(row.RemovedAt.valid);
  ASSERT_TRUE(row.CreatedAt.valid);
  EXPECT_GE(row.CreatedAt.time, before - 1us);  // the database keeps microseconds
  EXPECT_LE(row.CreatedAt.time, after);

  auto got = repo_.Get(bg_, "n_bare");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Version, "");
  EXPECT_FALSE((*got)->KeyExpiresAt);
}

TEST_F(NodeRepositoryTest, CreatedNodeReadsBackWhole) {
  Node n = Sample("n_full", kNow + 180 * 24h);
  Create(n);
  auto got = repo_.Get(bg_, "n_full");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(*got);
  // Compares every field through the defaulted equality, so a field added to Node but not stored
  // makes this fail.
  EXPECT_EQ(**got, n);
  EXPECT_EQ(Row("n_full").Version, db::NullText::Of("1.2.3"));
}

TEST_F(NodeRepositoryTest, CreateRefusesTakenIdAndUnknownWorkspace) {
  Create(Sample("n_a"));
  Node again = Sample("n_a");
  again.Name = "other";
  auto dup = repo_.Create(bg_, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(db::SqlState(dup.error()), db::kUniqueViolation);
  EXPECT_THAT(dup, ErrorMessage(::testing::StartsWith("store: transaction callback: ")));
  // The refused insert used another name. The old name shows that the first row was not
  // overwritten.
  EXPECT_EQ(Row("n_a").Name, "web-1");

  auto orphan = repo_.Create(bg_, Sample("n_b", std::nullopt, "mh_1", "w_missing"));
  ASSERT_FALSE(orphan);
  // 23503 is PostgreSQL's code for a foreign key violation: the workspace must exist before its
  // nodes.
  EXPECT_EQ(db::SqlState(orphan.error()), "23503");
  auto got = repo_.Get(bg_, "n_b");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(NodeRepositoryTest, SetRemovedTakesTheLastTimeAndHidesTheNode) {
  Create(Sample("n_a"));
  ASSERT_TRUE(repo_.SetRemoved(bg_, "n_a", kNow));
  ASSERT_TRUE(repo_.SetRemoved(bg_, "n_a", kNow + 1h));
  EXPECT_EQ(Row("n_a").RemovedAt, db::Timestamp::At(kNow + 1h));

  auto got = repo_.Get(bg_, "n_a");
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(*got);

  // An update that matches no row still counts as success.
  EXPECT_TRUE(repo_.SetRemoved(bg_, "n_nobody", kNow));
}

TEST_F(NodeRepositoryTest, FindExpiredByMachineHashPicksTheLatestExpiredLiveNode) {
  Create(Sample("n_long_ago", kNow - 48h));
  Create(Sample("n_at_now", kNow));
  Create(Sample("n_later", kNow + 1s));
  Create(Sample("n_no_expiry"));
  Create(Sample("n_removed", kNow - 1s));
  ASSERT_TRUE(repo_.SetRemoved(bg_, "n_removed", kNow));
  Create(Sample("n_other_machine", kNow - 1s, "mh_2"));
  Create(Sample("n_other_ws", kNow - 1s, "mh_1", "w_two"));

  struct Case {
    Time now;
    std::optional<std::string> want;
  };
  // At kNow both n_long_ago and n_at_now have expired, and the later expiry wins. One second
  // earlier n_at_now is still valid and n_removed, which expires at just that moment, is hidden by
  // its removal, so n_long_ago remains. At kNow - 49h even the oldest expiry, kNow - 48h, lies
  // ahead.
  for (const Case& c :
       {Case{kNow, "n_at_now"}, Case{kNow - 1s, "n_long_ago"}, Case{kNow - 49h, std::nullopt}}) {
    auto got = repo_.FindExpiredByMachineHash(bg_, kWs, "mh_1", c.now);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got ? std::optional((*got)->ID) : std::nullopt, c.want);
  }
}

TEST_F(NodeRepositoryTest, ListExpiringForMailHonoursTheWindowAndLiveMembers) {
  AddMember(kWs, "u_a");
  AddMember(kWs, "u_b");
  AddMember(kWs, "u_gone", /*deleted=*/true);
  AddMember("w_two", "u_a");
  Create(Sample("n_at_now", kNow));
  // Together with n_at_now and n_beyond this pins the limits: an expiry equal to `now` is out, one
  // exactly at the window's end is in, and one microsecond later is out.
  Create(Sample("n_edge", kNow + 7 * 24h));
  Create(Sample("n_beyond", kNow + 7 * 24h + 1us));
  Create(Sample("n_soon", kNow + 1h, "mh_1", "w_two"));
  Create(Sample("n_removed", kNow + 2h));
  ASSERT_TRUE(repo_.SetRemoved(bg_, "n_removed", kNow));
  Create(Sample("n_none"));

  std::vector<std::string> got = Targets(kNow, 7 * 24h);
  // n_soon has one live member and n_edge has two, which makes three targets. The deleted member
  // u_gone gets none.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "n_soon/u_a");
  std::sort(got.begin() + 1, got.end());  // equal expiries come in no fixed order
  EXPECT_EQ(got[1], "n_edge/u_a");
  EXPECT_EQ(got[2], "n_edge/u_b");

  auto full = repo_.ListExpiringForMail(bg_, kNow, 7 * 24h);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->front(), (ExpiringNodeMailTarget{"n_soon", "w_two", "web-1", kNow + 1h, "u_a",
                                                   "u_a@example.com", "en"}));
}

TEST_F(NodeRepositoryTest, OneQueuedWarningHidesTheNodeUntilItsExpiryChanges) {
  AddMember(kWs, "u_a");
  const Time expiry = kNow + 24h + 250ms;  // the warning names the expiry to the second
  Create(Sample("n_a", expiry));
  ASSERT_EQ(Targets(kNow, 7 * 24h).size(), 1u);

  const std::string params =
      R"({"node_id": "n_a", "key_expires_at": "2026-01-02T00:00:00Z", "node_name": "web-1"})";
  // The number in the mail id is kNow plus 86400, the node's expiry in whole seconds. The 250 ms
  // in the stored expiry must not keep the mail from matching the node.
  ASSERT_TRUE(repo_.EnqueueExpiryMail(bg_, "mail_keyexp_n_a_1767312000", "u_a@example.com", "en",
                                      params, kNow));
  // The mail hides the node in whatever state it is, so a failed warning is not queued again by
  // the next listing.
  for (std::string_view status : {"queued", "sent", "failed"}) {
    Exec("UPDATE mail_outbox SET status = $1", {status});
    EXPECT_TRUE(Targets(kNow, 7 * 24h).empty()) << status;
  }

  // A warning of another template or another node does not count.
  Exec("UPDATE mail_outbox SET template = 'node_added'");
  EXPECT_EQ(Targets(kNow, 7 * 24h).size(), 1u);
  Exec(
      "UPDATE mail_outbox SET template = 'node_key_expiring', "
      "params = jsonb_set(params, '{node_id}', '\"n_b\"')");
  EXPECT_EQ(Targets(kNow, 7 * 24h).size(), 1u);
  Exec("UPDATE mail_outbox SET params = jsonb_set(params, '{node_id}', '\"n_a\"')");
  EXPECT_TRUE(Targets(kNow, 7 * 24h).empty());

  // The queued mail still names the old expiry. With the key now ending at kNow + 48h it no longer
  // matches, and the node is due for a new warning.
  Exec("UPDATE nodes SET key_expires_at = $1 WHERE node_id = 'n_a'",
       {db::Timestamp::At(kNow + 48h)});
  EXPECT_EQ(Targets(kNow, 7 * 24h), std::vector<std::string>{"n_a/u_a"});
}

TEST_F(NodeRepositoryTest, SecondEnqueueOfOneMailIdStoresNothing) {
  ASSERT_TRUE(
      repo_.EnqueueExpiryMail(bg_, "mail_1", "a@example.com", "en", R"({"node_id": "n_a"})", kNow));
  auto again = repo_.EnqueueExpiryMail(bg_, "mail_1", "b@example.com", "ko",
                                       R"({"node_id": "n_b"})", kNow + 1s);
  ASSERT_FALSE(again);
  // The refusal comes from the primary key, so the caller can tell a repeated mail from other
  // failures by its SQL state.
  EXPECT_EQ(db::SqlState(again.error()), db::kUniqueViolation);

  queries::MailOutbox m;
  auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(m, queries::New(tx).GetMailByID(bg_, "mail_1"));
    return Ok();
  });
  ASSERT_THAT(st, IsOk());
  // Every value of the second call differed from the first, so these checks show that the stored
  // mail was left as it was.
  EXPECT_EQ(m.ToEmail, "a@example.com");
  EXPECT_EQ(m.Template, "node_key_expiring");
  EXPECT_EQ(m.Status, "queued");
  EXPECT_EQ(m.Attempts, 0);
  EXPECT_EQ(m.CreatedAt, db::Timestamp::At(kNow));
}

TEST(NodeRepositoryNoDatabase, EveryOperationFailsUntouched) {
  const NodeRepository repo = NewNodeRepository(nullptr);
  const Context bg = Context::Background();
  // Checks both the error's identity and its exact text, which shows that no transaction layer
  // added a prefix.
  const auto no_database = ::testing::AllOf(IsError(ErrNodeRepositoryNoDatabase),
                                            ErrorMessage("store: node repository has no database"));
  EXPECT_THAT(repo.Create(bg, {}), no_database);
  EXPECT_THAT(repo.SetRemoved(bg, "n", kNow), no_database);
  EXPECT_THAT(repo.Get(bg, "n"), no_database);
  EXPECT_THAT(repo.FindExpiredByMachineHash(bg, "w", "m", kNow), no_database);
  EXPECT_THAT(repo.ListExpiringForMail(bg, kNow, 1h), no_database);
  EXPECT_THAT(repo.EnqueueExpiryMail(bg, "m", "e", "en", "{}", kNow), no_database);
}

}  // namespace node_repository_test
}  // namespace
}  // namespace brimoth::store
