/*
 * Drives an account through soft deletion, recovery and purge against a real SQL database, and
 * checks the rows left behind. Each case sets up state through sign-up and raw inserts, calls the
 * repository, then reads tables back by count or single value. Writing rows directly lets a case
 * hold states and times the repository would not produce on request, such as a token revoked a day
 * before the deletion. Most expectations come in pairs: what the call must change, and a
 * neighbouring row it must leave alone.
 */
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/cli_repository.hpp"
#include "src/central/store/testing/auth_repository_fixture.hpp"

namespace brimoth::store {
namespace {
namespace auth_repository_delete_test {

using namespace std::chrono_literals;
using testing::AuthRepositoryTest;

// A fixed whole second, so a time written to the database and read back compares equal, and
// offsets such as T0 - 24h are exact bounds.
const Time T0 = FromUnixSeconds(1'700'000'000);

class AuthDeleteTest : public AuthRepositoryTest {
 protected:
  // The id doubles as the node's name. A removed node keeps its row and carries a removal time,
  // which is what takes it out of the active count.
  void AddNode(const std::string& ws, const std::string& id, bool removed = false) {
    Exec(
        "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, removed_at) "
        "VALUES ($1, $2, $1, 'mh', '{}', $3)",
        {id, ws, removed ? db::Timestamp::At(T0) : db::Timestamp::Null()});
  }
  // The token hash is derived from the id, so distinct ids give distinct hashes. A null revocation
  // time means the token is still live.
  void AddToken(const std::string& id, const std::string& user,
                db::Timestamp revoked = db::Timestamp::Null()) {
    Exec(
        "INSERT INTO cli_tokens (id, user_id, token_hash, expires_at, revoked_at) "
        "VALUES ($1, $2, sha256($1::bytea), $3, $4)",
        {id, user, T0 + 24h * 30, revoked});
  }
  // Workspace and approver are nullable independently, because the purge reaches an enrollment by
  // either one. The status stays pending even when an approver is given.
  void AddEnrollment(const std::string& id, db::NullText ws, db::NullText approved_by) {
    Exec(
        "INSERT INTO enrollments (id, user_code, poll_secret_hash, node_rec, info, status, "
        "workspace_id, approved_by, expires_at) "
        "VALUES ($1, $1, sha256($1::bytea), '{}', '{}', 'pending', $2, $3, $4)",
        {id, ws, approved_by, T0});
  }
  // No creation time is given here; a case that depends on when mail was queued sets it with an
  // UPDATE afterwards.
  void AddMail(const std::string& id, const std::string& to, const std::string& status) {
    Exec(
        "INSERT INTO mail_outbox (id, to_email, template, locale, params, status) "
        "VALUES ($1, $2, 't', 'ko', '{}', $3)",
        {id, to, status});
  }
  // A null user makes an anonymous row, the kind the purge removes by age.
  void AddAudit(db::NullText user, Time at) {
    Exec("INSERT INTO audit_meta (user_id, event, at) VALUES ($1, 'e', $2)", {user, at});
  }
};

TEST_F(AuthDeleteTest, ActiveServersAreCountedOverEveryMembership) {
  const std::string ws = SignUp("u_a", "a@example.com");
  const std::string other = SignUp("u_b", "b@example.com");
  // Makes u_a a second member of u_b's workspace, so that workspace's nodes count for both
  // accounts.
  Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ($1, 'u_a')", {other});
  AddNode(ws, "n_1");
  AddNode(ws, "n_2", true);
  AddNode(other, "n_3");
  // n_1 in the account's own workspace and n_3 in the shared one make 2; n_2 is removed and not
  // counted.
  EXPECT_EQ(repo().ActiveServerCount(bg_, "u_a"), 2);
  EXPECT_EQ(repo().ActiveServerCount(bg_, "u_b"), 1);
  // An unknown user counts as zero rather than failing, so this call cannot tell whether an
  // account exists.
  EXPECT_EQ(repo().ActiveServerCount(bg_, "u_nobody"), 0);
}

TEST_F(AuthDeleteTest, SoftDeletionEndsSessionsAndTokensAndKeepsEverythingElse) {
  const std::string ws = SignUp("u_a", "a@example.com");
  AddNode(ws, "n_1");
  ASSERT_TRUE(repo().CreateSession(bg_, {Bytes(32, 1), "u_a", T0, T0 + 1h}));
  AddToken("tok_live", "u_a");
  AddToken("tok_old", "u_a", db::Timestamp::At(T0 - 24h));
  Exec(
      "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "VALUES ($1, 0, sha256('g'), '{}', 'genesis')",
      {ws});

  // n_1 is still active, so the transaction fails at the count, before its first write: the
  // account stays live and its session stays.
  auto refused = repo().SoftDeleteAccount(bg_, "u_a", T0);
  ASSERT_THAT(refused, ErrorIs(auth::ErrActiveServersRemaining));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto kept, repo().GetUserWithDeleted(bg_, "u_a"));
  EXPECT_FALSE(kept.DeletedAt);
  EXPECT_EQ(Rows("web_sessions"), 1);

  // Has no WHERE clause, which is enough as n_1 is the only node. Its row stays and is counted
  // again below.
  Exec("UPDATE nodes SET removed_at = $1", {T0});
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto deleted, repo().GetUserWithDeleted(bg_, "u_a"));
  EXPECT_EQ(deleted.DeletedAt, T0);
  EXPECT_EQ(Rows("web_sessions"), 0);
  EXPECT_EQ(Scalar<Time>("SELECT revoked_at FROM cli_tokens WHERE id = 'tok_live'"), T0);
  EXPECT_EQ(Scalar<Time>("SELECT revoked_at FROM cli_tokens WHERE id = 'tok_old'"), T0 - 24h);
  // These rows must outlive the soft deletion: a recovery needs them back, and the purge finds the
  // account's workspaces through them.
  EXPECT_EQ(Rows("identities"), 1);
  EXPECT_EQ(Rows("workspace_members"), 1);
  EXPECT_EQ(Rows("trust_entries"), 1);
  EXPECT_EQ(Rows("nodes"), 1);

  // An account already deleted and one that never existed give the same error. The later time, T0
  // + 1s, would show below if the second call overwrote the first.
  for (const char* user : {"u_a", "u_nobody"}) {
    auto again = repo().SoftDeleteAccount(bg_, user, T0 + 1s);
    ASSERT_FALSE(again) << user;
    EXPECT_THAT(again, ErrorIs(auth::ErrNotFound)) << user;
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto still, repo().GetUserWithDeleted(bg_, "u_a"));
  EXPECT_EQ(still.DeletedAt, T0);
}

// A request approved in the account's name but not yet claimed would hand its token out after a
// recovery: the deletion ends it for good. The account's other requests, and other accounts',
// stay as they were.
TEST_F(AuthDeleteTest, SoftDeletionEndsTheRequestsApprovedButNotClaimed) {
  SignUp("u_a", "a@example.com");
  SignUp("u_b", "b@example.com");
  // A token id is what tells a claimed request from an unclaimed one; both have the status
  // approved.
  auto request = [&](const std::string& id, const std::string& status, db::NullText user,
                     db::NullText token) {
    Exec(
        "INSERT INTO cli_requests (id, user_code, poll_secret_hash, status, user_id, token_id, "
        "expires_at) VALUES ($1, $1, sha256($1::bytea), $2, $3, $4, $5)",
        {id, status, user, token, T0 + 10min});
  };
  const auto a = db::NullText::Of("u_a");
  request("unclaimed", "approved", a, {});
  request("claimed", "approved", a, db::NullText::Of("tok_1"));
  request("denied", "denied", {}, {});
  request("pending", "pending", {}, {});
  request("other", "approved", db::NullText::Of("u_b"), {});
  AddToken("tok_1", "u_a");

  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  auto status = [&](const std::string& id) {
    return Scalar<std::string>("SELECT status FROM cli_requests WHERE id = $1", {id});
  };
  EXPECT_EQ(status("unclaimed"), "expired");
  // A claimed request keeps its status, since its token is ended by the token revocation instead.
  EXPECT_EQ(status("claimed"), "approved");
  EXPECT_EQ(status("denied"), "denied");
  EXPECT_EQ(status("pending"), "pending");
  EXPECT_EQ(status("other"), "approved");

  // Recovery comes first so that the claim is made for a live account: the refusal then stems from
  // the ended request, not from a deleted user.
  ASSERT_TRUE(repo().RecoverAccount(bg_, "u_a"));
  CLIRepository cli = NewCLIRepository(store());
  auto claim =
      cli.ClaimAndIssueToken(bg_, "unclaimed", "tok_2", Bytes(32, 2), "u_a", "", "", T0 + 24h);
  ASSERT_THAT(claim, ErrorIs(ErrCLIRequestClaimed));
  // tok_1 was revoked by the deletion and tok_2 was not stored. This must run before the next
  // claim, which issues a live token.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM cli_tokens WHERE revoked_at IS NULL"), 0);
  EXPECT_TRUE(cli.ClaimAndIssueToken(bg_, "other", "tok_3", Bytes(32, 3), "u_b", "", "", T0 + 24h));
}

TEST_F(AuthDeleteTest, RecoveryRestoresTheAccountButNotItsSessionsOrTokens) {
  SignUp("u_a", "a@example.com");
  // A NULL display name must read back as an empty string, as the comparison below expects.
  Exec("UPDATE users SET display_name = NULL");
  AddToken("tok_1", "u_a");
  ASSERT_TRUE(repo().CreateSession(bg_, {Bytes(32, 1), "u_a", T0, T0 + 1h}));

  auto live = repo().GetUserWithDeleted(bg_, "u_a");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->User, (auth::User{"u_a", "a@example.com", "", "ko"}));
  EXPECT_EQ(live->DeletedAt, std::nullopt);
  EXPECT_THAT(repo().GetUserWithDeleted(bg_, "u_nobody"), ErrorIs(auth::ErrNotFound));

  // Recovery changes only a deleted account, so a live one matches no row and is reported like an
  // unknown one.
  for (const char* user : {"u_a", "u_nobody"}) {
    auto st = repo().RecoverAccount(bg_, user);
    ASSERT_FALSE(st) << user;
    EXPECT_THAT(st, ErrorIs(auth::ErrNotFound)) << user;
  }

  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  ASSERT_TRUE(repo().RecoverAccount(bg_, "u_a"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto recovered, repo().GetUserWithDeleted(bg_, "u_a"));
  EXPECT_EQ(recovered.DeletedAt, std::nullopt);
  EXPECT_TRUE(repo().GetUser(bg_, "u_a"));
  EXPECT_EQ(Rows("web_sessions"), 0);
  EXPECT_EQ(Scalar<Time>("SELECT revoked_at FROM cli_tokens"), T0);
}

TEST_F(AuthDeleteTest, PurgeCandidatesAreDeletedAtOrBeforeTheCutoffOldestFirst) {
  SignUp("u_live", "live@example.com");
  SignUp("u_new", "new@example.com");
  SignUp("u_old", "old@example.com");
  SignUp("u_late", "late@example.com");
  // Deleted out of time order, newest before oldest, so the sorted result cannot come from
  // insertion order.
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_new", T0));
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_old", T0 - 24h));
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_late", T0 + 1s));
  Exec("UPDATE users SET locale = 'en' WHERE id = 'u_old'");
  // The earliest deletion is at T0 - 24h, after this cutoff: the result is an empty list, not an
  // error.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto none_yet, repo().ListUsersForPermanentDelete(bg_, T0 - 48h));
  EXPECT_TRUE(none_yet.empty());
  // The cutoff is inclusive: u_new, deleted exactly at T0, is listed, while u_late at T0 + 1s is
  // not.
  auto list = repo().ListUsersForPermanentDelete(bg_, T0);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<PermanentDeleteCandidate>{
                       {"u_old", "old@example.com", "en", T0 - 24h},
                       {"u_new", "new@example.com", "ko", T0},
                   }));
}

TEST_F(AuthDeleteTest, PurgeRemovesTheAccountAndEverythingItHolds) {
  const std::string ws = SignUp("u_a", "a@example.com");
  // u_b mirrors u_a in nearly every table, so one surviving row shows that the purge removed u_a's
  // and stopped there.
  const std::string keep_ws = SignUp("u_b", "b@example.com");
  AddNode(ws, "n_a");
  AddNode(keep_ws, "n_b");
  ASSERT_TRUE(repo().CreateSession(bg_, {Bytes(32, 1), "u_a", T0, T0 + 1h}));
  ASSERT_TRUE(repo().CreateSession(bg_, {Bytes(32, 2), "u_b", T0, T0 + 1h}));
  AddToken("tok_a", "u_a");
  AddToken("tok_b", "u_b");
  for (const auto& w : {ws, keep_ws}) {
    Exec(
        "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
        "VALUES ($1, 0, sha256('g'), '{}', 'genesis')",
        {w});
    Exec("INSERT INTO relay_usage (workspace_id, hour) VALUES ($1, $2)", {w, T0});
  }
  // enr_ws goes by its workspace though u_b approved it, and enr_approved by its approver though
  // its workspace stays. enr_pending has neither and must not match on nulls.
  AddEnrollment("enr_ws", db::NullText::Of(ws), db::NullText::Of("u_b"));
  AddEnrollment("enr_approved", db::NullText::Of(keep_ws), db::NullText::Of("u_a"));
  AddEnrollment("enr_pending", db::NullText{}, db::NullText{});
  AddEnrollment("enr_b", db::NullText::Of(keep_ws), db::NullText::Of("u_b"));
  for (const char* user : {"u_a", "u_b"}) {
    const std::string u = user;
    // The workspace 'w' is not one of those signed up here, so only the user id leads the purge to
    // this row.
    Exec("INSERT INTO devices_meta (device_id, workspace_id, user_id) VALUES ($1, 'w', $2)",
         {"d_" + u, u});
    Exec(
        "INSERT INTO pending_devices (id, user_id, pair_code, device_rec, expires_at) "
        "VALUES ($1, $2, $1, '{}', $3)",
        {"pdv_" + u, u, T0});
    Exec(
        "INSERT INTO cli_requests (id, user_code, poll_secret_hash, status, user_id, expires_at) "
        "VALUES ($1, $1, sha256($1::bytea), 'pending', $2, $3)",
        {"cli_req_" + u, u, T0});
    Exec(
        "INSERT INTO relay_tickets (ticket_hash, user_id, node_id, sid, expires_at) "
        "VALUES (sha256($1::bytea), $1, 'n', '\\x00', $2)",
        {u, T0});
  }
  // Differs from the account's address in case only, and must go with it. No other live account
  // holds the address, so its mail goes whatever its age or status.
  AddMail("m_1", "A@Example.com", "queued");
  AddMail("m_2", "a@example.com", "sent");
  AddMail("m_3", "b@example.com", "failed");
  const Time now = FromUnixSeconds(1'709'208'000);        // 2024-02-29T12:00:00Z
  // One year back from 29 February 2024 is taken as 1 February 2023 plus 28 days, which is 1
  // March, at the same time of day.
  const Time year_back = FromUnixSeconds(1'677'672'000);  // 2023-03-01T12:00:00Z
  AddAudit(db::NullText::Of("u_a"), now - 24h);
  // Past the age bound but still owned by u_b, so it stays.
  AddAudit(db::NullText::Of("u_b"), year_back - 24h);
  // Exactly on the bound, which is inclusive, so this row goes; the next one, a second later,
  // stays.
  AddAudit(db::NullText{}, year_back);
  AddAudit(db::NullText{}, year_back + 1s);

  ASSERT_TRUE(repo().ActiveServerCount(bg_, "u_a"));
  // Only an account in its grace period is purged; its nodes are listed here only to be seen
  // going with it.
  Exec("UPDATE users SET deleted_at = $1 WHERE id = 'u_a'", {now - 24h * 31});
  auto st = repo().PermanentlyDeleteUser(bg_, "u_a", "a@example.com", now);
  ASSERT_THAT(st, IsOk());

  const struct {
    std::string table;
    std::int64_t left;
  } left[] = {
      {"users", 1},         {"identities", 1},    {"workspaces", 1},      {"workspace_members", 1},
      {"nodes", 1},         {"trust_entries", 1}, {"relay_usage", 1},     {"web_sessions", 1},
      {"cli_tokens", 1},    {"devices_meta", 1},  {"pending_devices", 1}, {"cli_requests", 1},
      {"relay_tickets", 1}, {"mail_outbox", 1},
  };
  for (const auto& t : left) EXPECT_EQ(Rows(t.table), t.left) << t.table;
  EXPECT_EQ(Scalar<std::string>("SELECT id FROM workspaces"), keep_ws);
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM enrollments"),
            "enr_b,enr_pending");
  // The purged account's audit rows lose their owner; anonymous rows a year old or older go,
  // counted back from 29 February to 1 March.
  EXPECT_EQ(Rows("audit_meta"), 3);
  // The two are u_a's row, anonymized but only a day old, and the row one second inside the year.
  // u_b's owned row is the third.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM audit_meta WHERE user_id IS NULL"), 2);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM audit_meta WHERE at = $1", {year_back}), 0);
  EXPECT_EQ(repo().ActiveServerCount(bg_, "u_b"), 1);
}

TEST_F(AuthDeleteTest, PurgeOfAnAccountAlreadyGoneOrLiveTouchesNothing) {
  // Another process purged it first (or it was recovered since the listing): nothing of this
  // pass's is removed, and the caller learns it sends no notice.
  SignUp("u_b", "b@example.com");
  AddMail("m_1", "gone@example.com", "queued");
  AddMail("m_2", "b@example.com", "queued");
  // Old enough to be pruned by a purge that ran to its end, so its survival shows that the call
  // stopped at the account lock.
  AddAudit(db::NullText{}, T0 - 24h * 400);
  // u_gone has no row and u_b is not deleted, so neither can be locked as a deleted account. Both
  // calls pass an address with queued mail, which must stay.
  for (const char* user : {"u_gone", "u_b"}) {
    auto st = repo().PermanentlyDeleteUser(bg_, user, "b@example.com", T0);
    ASSERT_FALSE(st) << user;
    EXPECT_THAT(st, ErrorIs(auth::ErrNotFound));
  }
  EXPECT_EQ(Rows("mail_outbox"), 2);
  EXPECT_EQ(Rows("audit_meta"), 1);
  EXPECT_EQ(Rows("users"), 1);
}

TEST_F(AuthDeleteTest, PurgeLeavesWhatANewerLiveHolderOfTheAddressWasSent) {
  SignUp("u_old", "b@example.com");
  // The old account must be marked deleted before the second sign-up, as two live accounts cannot
  // share an address.
  Exec("UPDATE users SET deleted_at = $1 WHERE id = 'u_old'", {T0 - 24h * 31});
  SignUp("u_b", "b@example.com");
  AddAudit(db::NullText{}, T0 - 24h * 400);
  AddAudit(db::NullText{}, T0 - 24h * 10);

  // What was queued before the live account existed is the purged account's and goes, whatever
  // its status; what came since may be the live one's.
  Exec("UPDATE users SET created_at = $1 WHERE id = 'u_b'", {T0 - 24h});
  AddMail("m_2", "b@example.com", "queued");
  Exec("UPDATE mail_outbox SET created_at = $1 WHERE id = 'm_2'", {T0 - 1h});
  AddMail("m_3", "b@EXAMPLE.com", "sent");
  AddMail("m_4", "b@example.com", "failed");
  Exec("UPDATE mail_outbox SET created_at = $1 WHERE id IN ('m_3', 'm_4')", {T0 - 48h});
  // The address is given in another case on purpose. If the lookup missed the live holder because
  // of it, m_2 would be deleted as well.
  ASSERT_TRUE(repo().PermanentlyDeleteUser(bg_, "u_old", "B@example.com", T0));
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(id, ',' ORDER BY id) FROM mail_outbox"), "m_2");
  // The 400-day-old anonymous row is pruned and the 10-day-old one stays.
  EXPECT_EQ(Rows("audit_meta"), 1);
  EXPECT_EQ(Rows("users"), 1);
}

}  // namespace auth_repository_delete_test
}  // namespace
}  // namespace brimoth::store
