// The background jobs over the real database and the mail API peer.
#include "cmd/brimoth-central/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>

#include "src/base/testing/matchers.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/testing/mail_peer.hpp"
#include "src/central/mail/testing/settings.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::central {
namespace {

using namespace std::chrono_literals;

// The tests pass this fixed instant to the jobs as "now", so ages and windows are exact to the
// second instead of depending on the wall clock. The purge notice must print the same instant in
// its body.
const Time kJobsNow = FromUnixSeconds(1769832000);  // 2026-01-31T04:00:00Z

// The purge storage, with purges that can be made to fail.
class FlakyPurge final : public cleanup::PermanentDeleteStore {
 public:
  explicit FlakyPurge(std::shared_ptr<cleanup::PermanentDeleteStore> inner)
      : inner_(std::move(inner)) {}
  Result<std::vector<cleanup::PermanentDeleteCandidate>> ListUsersForPermanentDelete(
      const Context& ctx, Time cutoff) override {
    return inner_->ListUsersForPermanentDelete(ctx, cutoff);
  }
  Status PermanentlyDeleteUser(const Context& ctx, std::string_view id, std::string_view email,
                               Time now) override {
    // The refusal comes before the wrapped storage is touched, so a refused purge leaves the
    // account row in place and a later run can list it again.
    if (failures > 0) {
      --failures;
      return Fail(Error::New("store: purge refused"));
    }
    return inner_->PermanentlyDeleteUser(ctx, id, email, now);
  }
  // How many of the next purges to refuse; each refusal takes one off, and at zero calls pass
  // through. Listings are unaffected.
  std::atomic<int> failures{0};

 private:
  std::shared_ptr<cleanup::PermanentDeleteStore> inner_;
};

// The purge storage of one of two processes: its listing returns once both have listed.
class ListedTogether final : public cleanup::PermanentDeleteStore {
 public:
  // The latch is borrowed, so it must outlive this object. It is also single-use: with a count of
  // two, each of the two wrappers may list once.
  ListedTogether(std::shared_ptr<cleanup::PermanentDeleteStore> inner, std::latch& listed)
      : inner_(std::move(inner)), listed_(&listed) {}
  Result<std::vector<cleanup::PermanentDeleteCandidate>> ListUsersForPermanentDelete(
      const Context& ctx, Time cutoff) override {
    auto out = inner_->ListUsersForPermanentDelete(ctx, cutoff);
    // The wait has to follow the listing. Both sides then hold the account in their results before
    // either can purge it. Waiting first would let one side list after the other's purge, find
    // nobody, and pass the test without ever meeting the race.
    listed_->arrive_and_wait();
    return out;
  }
  Status PermanentlyDeleteUser(const Context& ctx, std::string_view id, std::string_view email,
                               Time now) override {
    return inner_->PermanentlyDeleteUser(ctx, id, email, now);
  }

 private:
  std::shared_ptr<cleanup::PermanentDeleteStore> inner_;
  std::latch* listed_;
};

class JobsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the line that fills st_ already needs the fixture's
    // store.
    StoreTest::SetUp();
    ASSERT_TRUE(mail::LoadLayouts().has_value());
    // buildCleanupJobs takes shared ownership of a store, while the fixture hands out a reference,
    // so the tests give it a shared copy.
    st_ = std::make_shared<store::Store>(store());
  }

  // A soft-deleted account `age` before kJobsNow with a workspace full of data, and a live one.
  void SeedDeletedAccount(Duration age) {
    // The deleted account's address is in mixed case on purpose: the notice must keep this
    // spelling, while the outbox clean-up must match it in any case.
    Sql("INSERT INTO users (id, email, email_verified, locale, deleted_at) VALUES "
        "('u_gone', 'Gone@X.test', true, 'en', $1), ('u_live', 'live@x.test', true, 'ko', NULL)",
        std::vector<db::Param>{kJobsNow - age});
    Sql("INSERT INTO workspaces (id, name) VALUES ('ws_gone', 'g'), ('ws_live', 'l')");
    // Each workspace has a single member, so ws_gone is left with nobody once u_gone is purged and
    // has to go with its nodes and trust entries, while ws_live must survive.
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('ws_gone', 'u_gone'), "
        "('ws_live', 'u_live')");
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES "
        "('n1', 'ws_gone', 'a', 'm', '{}'), ('n2', 'ws_gone', 'b', 'm', '{}'), "
        "('n3', 'ws_live', 'c', 'm', '{}')");
    Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES "
        "('ws_gone', 0, sha256('g'), '{}', 'genesis'), ('ws_gone', 1, sha256('h'), '{}', "
        "'add_node')");
    Sql("INSERT INTO cli_tokens (id, user_id, token_hash, expires_at) "
        "VALUES ('tok', 'u_gone', sha256('tok'), $1)",
        std::vector<db::Param>{kJobsNow + 24h});
    // Three rows for the deleted address, each with a different spelling and a different status,
    // show that the purge removes mail whatever its case or delivery state. m4 belongs to the live
    // account and must be the one row left.
    Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, status) VALUES "
        "('m1', 'gone@x.test', 'device_added', 'en', '{}', 'queued'), "
        "('m2', 'GONE@X.TEST', 'device_added', 'en', '{}', 'sent'), "
        "('m3', 'Gone@x.Test', 'device_added', 'en', '{}', 'failed'), "
        "('m4', 'live@x.test', 'device_added', 'ko', '{}', 'queued')");
  }

  // Builds the real mail client but points it at the local peer, which records the requests. The
  // sender the tests look for in those requests is the one given to the job, or the built-in one,
  // not an argument used here.
  Result<std::shared_ptr<mail::ResendMailer>> MailerAt(const std::string& base) {
    return mail::NewResendMailer(secret::Secret("k"), "ops@x.test", "unused",
                                 {mail::WithBaseURL(base)});
  }

  std::shared_ptr<store::Store> st_;
};

TEST_F(JobsTest, PurgedAccountGetsOneNoticeAndLeavesNothingBehind) {
  auto peer = mail::testing::MailPeer::Start();
  ASSERT_THAT(peer, IsOk());
  // Exactly thirty days, the youngest age that is purged.
  SeedDeletedAccount(30 * 24h);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto mailer, MailerAt((*peer)->BaseURL()));
  auto [jobs, kept] = buildCleanupJobs(st_, mailer, mail::testing::TestSettings(), "", {});
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_TRUE(kept.AccountDeleteJob && kept.KeyExpNotifier);
  Status ran = cleanup::MultiJob(jobs)->Clean(bg_, kJobsNow);
  ASSERT_THAT(ran, IsOk());

  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  // Of the three seeded nodes, n1 and n2 go with ws_gone and n3 stays.
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM trust_entries"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE lower(to_email) = 'gone@x.test'"), 0);
  // The total also shows that the purge notice did not pass through the outbox and that the
  // key-expiry job, which ran in the same pass, queued nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 1);

  auto reqs = (*peer)->Requests();
  ASSERT_TRUE(reqs.has_value());
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_NE((*reqs)[0].body.find(R"("to":["Gone@X.test"])"), std::string::npos) << (*reqs)[0].body;
  EXPECT_NE((*reqs)[0].body.find("Account permanently deleted"), std::string::npos);
  EXPECT_NE((*reqs)[0].body.find("2026-01-31T04:00:00Z"), std::string::npos);
  // No sender given: the built-in one.
  EXPECT_NE((*reqs)[0].body.find(R"("from":"brimoth <no-reply@brimoth.io>")"), std::string::npos);

  // A second run finds nobody and sends nothing.
  ASSERT_TRUE(cleanup::MultiJob(jobs)->Clean(bg_, kJobsNow + 1h).has_value());
  // The peer's list is cumulative, so an unchanged count of one means the second run sent nothing.
  EXPECT_EQ((*peer)->Requests()->size(), 1u);
}

// Two processes on one database list the same account; the one that purges it second finds it
// gone and tells nobody.
TEST_F(JobsTest, TwoProcessesPurgingOneAccountSendOneNotice) {
  auto peer = mail::testing::MailPeer::Start();
  ASSERT_THAT(peer, IsOk());
  // A separately opened store on the same database plays the second process; the two jobs share
  // nothing but the database, the mail peer and the latch.
  auto second = store::Store::Open(bg_, url());
  ASSERT_THAT(second, IsOk());
  SeedDeletedAccount(30 * 24h);
  std::latch listed(2);
  std::shared_ptr<cleanup::AccountDeleteJob> jobs[2];
  store::Store* stores[] = {&store(), &*second};
  for (int i = 0; i < 2; ++i) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto mailer, MailerAt((*peer)->BaseURL()));
    jobs[i] = newAccountDeleteJob(
        std::make_shared<ListedTogether>(
            std::make_shared<purgeStore>(store::NewAuthRepository(*stores[i])), listed),
        mailer, mail::testing::TestSettings(), "", {});
  }
  Status ran[2];
  // The two runs must be concurrent: each blocks inside its listing until the other has listed, so
  // running them one after the other would hang.
  store::testing::Race(2, [&](int i) { ran[i] = jobs[i]->Clean(bg_, kJobsNow); });
  EXPECT_THAT(ran[0], IsOk());
  // Losing the race is not an error: the run that finds the account already gone also reports
  // success.
  EXPECT_THAT(ran[1], IsOk());
  auto reqs = (*peer)->Requests();
  ASSERT_TRUE(reqs.has_value());
  std::printf("two processes purging one account: %zu notices\n", reqs->size());
  EXPECT_EQ(reqs->size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  second->Close();
}

TEST_F(JobsTest, GraceEndsExactlyAtThirtyDays) {
  SeedDeletedAccount(30 * 24h - 1h);
  // With a null mailer the purge still runs and simply has no notice to send.
  auto job = newAccountDeleteJob(std::make_shared<purgeStore>(store::NewAuthRepository(store())),
                                 nullptr, mail::testing::TestSettings(), "", {});
  ASSERT_TRUE(job->Clean(bg_, kJobsNow).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 2);  // 29 d 23 h: stays
  // An hour later the account is exactly 30 days old, 29 d 23 h + 1 h, and is purged, so the limit
  // itself counts as expired.
  ASSERT_TRUE(job->Clean(bg_, kJobsNow + 1h).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
}

TEST_F(JobsTest, AFailedPurgeSendsNothingAndTheNextRunSendsOne) {
  auto peer = mail::testing::MailPeer::Start();
  ASSERT_THAT(peer, IsOk());
  SeedDeletedAccount(40 * 24h);
  auto purge =
      std::make_shared<FlakyPurge>(std::make_shared<purgeStore>(store::NewAuthRepository(store())));
  purge->failures = 1;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto mailer, MailerAt((*peer)->BaseURL()));
  auto job =
      newAccountDeleteJob(purge, mailer, mail::testing::TestSettings(), "Ops <ops@x.test>", {});
  Status st = job->Clean(bg_, kJobsNow);
  // The storage error comes back from Clean unchanged. No request has been sent at this point
  // because the notice follows a successful purge; mailing first would tell the user of a deletion
  // that had not happened.
  ASSERT_THAT(st, ErrorMessage("store: purge refused"));
  EXPECT_EQ((*peer)->Requests()->size(), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 2);

  // The retry needs no memory in the job: the account is still in the database, so the next
  // listing returns it again.
  ASSERT_TRUE(job->Clean(bg_, kJobsNow + 1h).has_value());
  auto reqs = (*peer)->Requests();
  ASSERT_TRUE(reqs.has_value());
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_NE((*reqs)[0].body.find(R"("from":"Ops <ops@x.test>")"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE lower(to_email) = 'gone@x.test'"), 0);
}

TEST_F(JobsTest, KeyExpiryWarnsOncePerNodeAndExpiryAcrossRestarts) {
  // Three live members with different roles and one deleted owner. The node still gets a single
  // warning, and it must not go to the deleted owner's address.
  Sql("INSERT INTO users (id, email, email_verified, locale, deleted_at) VALUES "
      "('u1', 'one@x.test', true, 'en', NULL), ('u2', 'two@x.test', true, 'ko', NULL), "
      "('u3', 'three@x.test', true, 'ja', NULL), ('u4', 'gone@x.test', true, 'en', now())");
  Sql("INSERT INTO workspaces (id, name) VALUES ('ws1', 'w')");
  Sql("INSERT INTO workspace_members (workspace_id, user_id, role) VALUES ('ws1', 'u1', 'owner'), "
      "('ws1', 'u2', 'viewer'), ('ws1', 'u3', 'admin'), ('ws1', 'u4', 'owner')");
  // Four expiries around the seven-day window: n_soon lies exactly on its end and counts, n_later
  // is one second beyond, n_removed has a fitting expiry but is removed, and n_expired ran out a
  // second ago. The first check therefore queues one mail.
  Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, key_expires_at, "
      "removed_at) VALUES "
      "('n_soon', 'ws1', 'web-1', 'm', '{}', $1, NULL), "
      "('n_later', 'ws1', 'web-2', 'm', '{}', $2, NULL), "
      "('n_removed', 'ws1', 'web-3', 'm', '{}', $1, now()), "
      "('n_expired', 'ws1', 'web-4', 'm', '{}', $3, NULL)",
      std::vector<db::Param>{kJobsNow + 7 * 24h, kJobsNow + 7 * 24h + 1s, kJobsNow - 1s});
  auto source = std::make_shared<keyexpSource>(store::NodeRepository(&store()));
  auto first = keyexp::NewNotifier(source, mail::testing::TestSettings(), {});
  // An error becomes -1, so it cannot be mistaken for a check that had nothing to queue.
  EXPECT_EQ(first->CheckAndQueue(bg_, kJobsNow).value_or(-1), 1);
  EXPECT_EQ(first->CheckAndQueue(bg_, kJobsNow).value_or(-1), 0);
  // The mail id joins the node id and the expiry in Unix seconds, here
  // mail_keyexp_n_soon_1770436800 (1769832000 + 604800). The same node and expiry give the same
  // id, and a changed expiry gives a new one.
  const std::string id = "mail_keyexp_n_soon_" + std::to_string(UnixSeconds(kJobsNow + 7 * 24h));
  EXPECT_EQ(Count(("SELECT count(*) FROM mail_outbox WHERE id = '" + id +
                   "' AND template = 'node_key_expiring' AND to_email <> 'gone@x.test'")
                      .c_str()),
            1);

  // As after a restart, also once the warning has failed for good: nothing again.
  Sql("UPDATE mail_outbox SET status = 'failed', attempts = 6");
  // A new notifier remembers nothing, so the zero below has to come from the stored outbox row.
  auto restarted = keyexp::NewNotifier(source, mail::testing::TestSettings(), {});
  EXPECT_EQ(restarted->CheckAndQueue(bg_, kJobsNow).value_or(-1), 0);
  // The other key enters the window a second later; a renewed key gets its own warning.
  EXPECT_EQ(restarted->CheckAndQueue(bg_, kJobsNow + 1s).value_or(-1), 1);
  // The new expiry, 1770350400, is still inside the window but yields a different mail id, so the
  // earlier warning does not suppress this one.
  Sql("UPDATE nodes SET key_expires_at = $1 WHERE node_id = 'n_soon'",
      std::vector<db::Param>{kJobsNow + 6 * 24h});
  EXPECT_EQ(restarted->CheckAndQueue(bg_, kJobsNow + 2s).value_or(-1), 1);
  // Two warnings for n_soon, one per expiry, and one for n_later.
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 3);
}

}  // namespace
}  // namespace brimoth::central
