/*
 * Drives the account, identity and session operations of AuthRepository against a real database
 * and checks both the returned records and the rows left behind. Tests mostly set up accounts with
 * the fixture's SignUp, act through repo(), and read tables directly with Rows, Scalar or Exec
 * where the interface does not show the effect. Refusals are checked by their error and often by
 * row counts too, since a refused operation must leave nothing. Times are fixed offsets from T0
 * handed in as arguments, so limits such as expiry and ninety days are hit to the second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/auth_repository_fixture.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::store {
namespace {
namespace auth_repository_accounts_test {

using namespace std::chrono_literals;
using testing::AuthRepositoryTest;
using testing::Hash;

// A whole second, so a time read back from the database compares equal to the one written.
const Time T0 = FromUnixSeconds(1'700'000'000);

using AuthAccountsTest = AuthRepositoryTest;

// Follows one sign-up through each table it writes, then checks the two fallbacks: the workspace
// name and the empty e-mail.
TEST_F(AuthAccountsTest, FirstSignInMakesAccountIdentityAndPersonalWorkspace) {
  // The name and locale are set so that the read below can show they are dropped.
  const auth::User given{"u_mina", "Mina@Example.com", "Mina", "en"};
  // The identity names another user on purpose: the row must be stored under u_mina.
  const auth::Identity identity{"idn_mina", "u_ignored", "google", "g-1", "mina@gmail.test"};
  auto created = repo().CreateAccount(bg_, given, identity);
  ASSERT_THAT(created, IsOk());
  // The result echoes the argument, with the "en" that storage never receives.
  EXPECT_EQ(*created, given);

  // Neither the display name nor the locale is stored; the e-mail keeps its case.
  auto user = repo().GetUser(bg_, "u_mina");
  ASSERT_TRUE(user);
  // The locale reads "ko" although "en" was given, so it does not come from the sign-up.
  EXPECT_EQ(*user, (auth::User{"u_mina", "Mina@Example.com", "", "ko"}));
  EXPECT_TRUE(Scalar<bool>("SELECT display_name IS NULL AND email_verified FROM users"));

  auto identities = repo().Identities(bg_, "u_mina");
  ASSERT_TRUE(identities);
  EXPECT_EQ(
      *identities,
      (std::vector<auth::Identity>{{"idn_mina", "u_mina", "google", "g-1", "mina@gmail.test"}}));

  auto list = repo().ListWorkspaces(bg_, "u_mina");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auth::Workspace& ws = list->front();
  // The display name survives only here, inside the workspace's name.
  EXPECT_EQ(ws.Name, "Mina의 작업 공간");
  EXPECT_EQ(ws.ID.substr(0, 2), "w_");
  // The prefix "w_" and 26 characters after it.
  EXPECT_EQ(ws.ID.size(), 28u);
  EXPECT_EQ(ws.Plan, "free");
  EXPECT_EQ(ws.NodeLimit, 5);

  // The sign-in that follows finds the workspace and makes none.
  auto ensured = repo().EnsureWorkspace(bg_, "u_mina");
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->ID, ws.ID);
  EXPECT_EQ(Rows("workspaces"), 1);

  SignUp("u_anon", "anon@example.com");
  auto anon = repo().ListWorkspaces(bg_, "u_anon");
  ASSERT_TRUE(anon);
  ASSERT_EQ(anon->size(), 1u);
  EXPECT_EQ(anon->front().Name, "Personal");

  // An identity without an e-mail stores the empty text, not NULL.
  ASSERT_TRUE(repo().CreateAccount(bg_, {"u_noaddr", "noaddr@example.com", "", ""},
                                   {"idn_noaddr", "u_noaddr", "github", "gh-noaddr", ""}));
  // Exactly one row: the two earlier identities have an e-mail.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM identities WHERE email = ''"), 1);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM identities WHERE email IS NULL"), 0);
}

// Live accounts may not share an e-mail in any letter case, while a deleted account no longer
// holds its own.
TEST_F(AuthAccountsTest, EmailsCompareWithoutCaseAmongLiveAccounts) {
  SignUp("u_a", "Owner@Example.com", "github", "gh-a");
  auto found = repo().FindEmail(bg_, "owner@example.COM");
  ASSERT_TRUE(found);
  // The match ignores case, but the e-mail comes back as it was stored.
  EXPECT_EQ(*found, (auth::User{"u_a", "Owner@Example.com", "", ""}));
  EXPECT_THAT(repo().FindEmail(bg_, "other@example.com"), ErrorIs(auth::ErrNotFound));

  // Provider and subject are new, so only the e-mail can cause the conflict.
  auto taken = repo().CreateAccount(bg_, {"u_b", "OWNER@example.com", "", ""},
                                    {"idn_b", "u_b", "google", "g-b", ""});
  ASSERT_THAT(taken, ErrorIs(auth::ErrAccountConflict));
  EXPECT_EQ(Rows("users"), 1);
  EXPECT_EQ(Rows("workspaces"), 1);

  // Once the first account is deleted the look-up names it as deleted, and storage lets the
  // e-mail go (the sign-up judges the grace period); recovering the first then conflicts.
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  auto gone = repo().FindEmail(bg_, "owner@example.com");
  ASSERT_FALSE(gone);
  const auto* deleted = gone.error().As<auth::ErrAccountDeleted>();
  // Checked before the pointer is used: a plain not-found error would give null here.
  ASSERT_NE(deleted, nullptr) << gone.error().Message();
  EXPECT_EQ(deleted->User.ID, "u_a");
  EXPECT_EQ(deleted->DeletedAt, T0);
  // Succeeds although u_a still has a row with this e-mail, since that row is marked deleted.
  SignUp("u_b", "owner@example.com", "google", "g-b");
  // Recovery would make two live accounts with one e-mail.
  auto recovered = repo().RecoverAccount(bg_, "u_a");
  ASSERT_THAT(recovered, ErrorIs(auth::ErrAccountConflict));
  auto still = repo().GetUserWithDeleted(bg_, "u_a");
  ASSERT_TRUE(still);
  // The failed recovery left u_a deleted.
  EXPECT_TRUE(still->DeletedAt.has_value());
}

// Four threads sign up with one e-mail at once. The e-mail lock in CreateAccount must let exactly
// one through, and the losers must see a conflict and not a storage failure.
TEST_F(AuthAccountsTest, ConcurrentSignUpsOfOneEmailMakeOneAccount) {
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string r_text = std::to_string(round);
    // Filled with a failure that is no conflict, so a slot that was never written fails the test.
    // Each thread writes only its own slot.
    std::vector<Result<auth::User>> results(4, Fail(Error::New("not run")));
    testing::Race(4, [&](int i) {
      const std::string id = "u_" + r_text + "_" + std::to_string(i);
      const std::string email =
          (i % 2 ? "Race" : "race") + r_text + (i % 2 ? "@x.test" : "@X.TEST");
      // Ids and subjects differ per thread, which leaves the e-mail as the only thing to collide
      // on.
      results[i] = repo().CreateAccount(bg_, {id, email, "", ""},
                                        {"idn_" + id, id, "github", "gh-" + id, ""});
    });
    int ok = 0;
    for (const auto& r : results) {
      if (r) {
        ++ok;
      } else {
        EXPECT_THAT(r, ErrorIs(auth::ErrAccountConflict));
      }
    }
    EXPECT_EQ(ok, 1) << "round " << round;
    // Rows stay from round to round, so after round 2 there are three. A loser that left part of
    // its sign-up would show in one of these counts.
    EXPECT_EQ(Rows("users"), round + 1);
    EXPECT_EQ(Rows("identities"), round + 1);
    EXPECT_EQ(Rows("workspaces"), round + 1);
  }
}

// Deleting an account does not free its identities: a sign-in with one finds the deletion, and a
// new account cannot take it.
TEST_F(AuthAccountsTest, IdentitiesOfDeletedAccountsResolveToTheDeletion) {
  SignUp("u_a", "a@example.com", "github", "gh-1");
  auto live = repo().FindIdentity(bg_, "github", "gh-1");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Identity, (auth::Identity{"idn_u_a", "u_a", "github", "gh-1", "a@example.com"}));
  EXPECT_EQ(live->User, (auth::User{"u_a", "a@example.com", "", ""}));
  EXPECT_THAT(repo().FindIdentity(bg_, "github", "gh-2"), ErrorIs(auth::ErrNotFound));
  // A subject counts only together with its provider.
  EXPECT_THAT(repo().FindIdentity(bg_, "google", "gh-1"), ErrorIs(auth::ErrNotFound));

  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  auto deleted = repo().FindIdentity(bg_, "github", "gh-1");
  // The deletion answers to the general sentinel, and the same error still holds the record read
  // below.
  ASSERT_THAT(deleted, ErrorIs(auth::ErrUnauthenticated));
  const auto* rec = deleted.error().As<auth::ErrAccountDeleted>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->User, (auth::User{"u_a", "a@example.com", "", ""}));
  EXPECT_EQ(rec->DeletedAt, T0);

  // The identity stays taken, also for another e-mail.
  auto again = repo().CreateAccount(bg_, {"u_b", "b@example.com", "", ""},
                                    {"idn_b", "u_b", "github", "gh-1", ""});
  ASSERT_THAT(again, ErrorIs(auth::ErrAccountConflict));
  // The conflict arises at the identity, after u_b's user row was inserted, so a count of one
  // proves the rollback.
  EXPECT_EQ(Rows("users"), 1);
}

// The repository does not check provider names; the database refuses "gitlab". That is no unique
// violation, so authError reports it as a storage failure.
TEST_F(AuthAccountsTest, UnknownProviderIsAStorageFailureAndLeavesNothing) {
  auto r = repo().CreateAccount(bg_, {"u_a", "a@example.com", "", ""},
                                {"idn_a", "u_a", "gitlab", "s", ""});
  ASSERT_THAT(r, ErrorMessage("auth: storage failure"));
  // The database's refusal is kept for the log as text, never in the message.
  EXPECT_EQ(r.error().As<db::ServerError>(), nullptr);
  EXPECT_NE(r.error().LogText(), r.error().Message());
  // The user row goes in before the refused identity, so zero shows that it was rolled back.
  EXPECT_EQ(Rows("users") + Rows("identities") + Rows("workspaces"), 0);

  SignUp("u_a", "a@example.com");
  // The account has no gitlab identity, so the provider check passes and the refusal comes from
  // the insert.
  auto link = repo().ChangeIdentity(bg_, "u_a", {"idn_x", "", "gitlab", "s", ""}, "link");
  ASSERT_THAT(link, ErrorMessage("auth: storage failure"));
  EXPECT_EQ(Rows("identities"), 1);
}

TEST_F(AuthAccountsTest, LinkAndUnlinkKeepOneIdentityPerProviderAndNeverTheLastOne) {
  SignUp("u_a", "a@example.com", "github", "gh-a");
  SignUp("u_b", "b@example.com", "github", "gh-b");
  // As in the sign-up, the user id inside the identity is wrong on purpose and must be ignored.
  const auth::Identity google{"idn_g", "u_wrong", "google", "g-a", ""};
  ASSERT_TRUE(repo().ChangeIdentity(bg_, "u_a", google, "link"));
  auto two = repo().Identities(bg_, "u_a");
  ASSERT_TRUE(two);
  // Ordered by id; the account comes from the argument; an empty e-mail reads as "".
  EXPECT_EQ(*two,
            (std::vector<auth::Identity>{{"idn_g", "u_a", "google", "g-a", ""},
                                         {"idn_u_a", "u_a", "github", "gh-a", "a@example.com"}}));

  // The cases share one state, u_a with github and google and u_b with github only, and since each
  // is refused none disturbs the next. "only identity" matches its row in full and fails on the
  // count of one. "other account's id" passes the count, as u_a has two, and fails because no row
  // of u_a matches.
  const struct {
    std::string name;
    std::string user;
    auth::Identity identity;
    std::string op;
    const Error* want;
  } cases[] = {
      {"second github",
       "u_a",
       {"idn_2", "", "github", "gh-new", ""},
       "link",
       &auth::ErrAccountConflict},
      {"identity of another account",
       "u_b",
       {"idn_3", "", "google", "g-a", ""},
       "link",
       &auth::ErrAccountConflict},
      {"op in other case",
       "u_b",
       {"idn_4", "", "google", "g-b", ""},
       "Link",
       &auth::ErrAccountConflict},
      {"empty op", "u_b", {"idn_4", "", "google", "g-b", ""}, "", &auth::ErrAccountConflict},
      {"only identity",
       "u_b",
       {"idn_u_b", "", "github", "gh-b", ""},
       "unlink",
       &auth::ErrAccountConflict},
      {"other account's id",
       "u_a",
       {"idn_u_b", "", "github", "gh-b", ""},
       "unlink",
       &auth::ErrAccountConflict},
      {"subject differs",
       "u_a",
       {"idn_g", "", "google", "g-other", ""},
       "unlink",
       &auth::ErrAccountConflict},
      {"provider differs",
       "u_a",
       {"idn_g", "", "github", "g-a", ""},
       "unlink",
       &auth::ErrAccountConflict},
      {"unknown account", "u_zz", {"idn_5", "", "google", "g-z", ""}, "link", &auth::ErrNotFound},
  };
  for (const auto& c : cases) {
    auto st = repo().ChangeIdentity(bg_, c.user, c.identity, c.op);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st, ErrorIs(*c.want)) << c.name;
  }
  // Two of u_a and one of u_b, so no refused case added or removed a row.
  EXPECT_EQ(Rows("identities"), 3);

  // With all four values right, and two identities linked, the removal goes through.
  ASSERT_TRUE(repo().ChangeIdentity(bg_, "u_a", {"idn_g", "", "google", "g-a", ""}, "unlink"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto linked, repo().Identities(bg_, "u_a"));
  EXPECT_EQ(linked.size(), 1u);

  // A deleted account is refused at the row lock just like an unknown one, although this link
  // would be valid for a live u_b.
  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_b", T0));
  auto deleted = repo().ChangeIdentity(bg_, "u_b", {"idn_6", "", "google", "g-b", ""}, "link");
  ASSERT_THAT(deleted, ErrorIs(auth::ErrNotFound));
  // Identities are listed whatever the account's state; an unknown account has none.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto of_deleted, repo().Identities(bg_, "u_b"));
  EXPECT_EQ(of_deleted.size(), 1u);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto of_unknown, repo().Identities(bg_, "u_zz"));
  EXPECT_TRUE(of_unknown.empty());
}

// Walks a session from creation to the deletion of its account, after which the stored session is
// gone and no new one can be made.
TEST_F(AuthAccountsTest, SessionsLiveWhileTheirAccountDoes) {
  SignUp("u_a", "a@example.com");
  const Bytes h = Hash("s1");
  const auth::Session s{h, "u_a", T0, T0 + 24h * 30};
  ASSERT_TRUE(repo().CreateSession(bg_, s));
  // A new session counts as last seen when it was created.
  EXPECT_EQ(Scalar<Time>("SELECT last_seen_at FROM web_sessions"), T0);

  auto got = repo().GetSession(bg_, h);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Session, s);
  EXPECT_EQ(got->User, (auth::User{"u_a", "a@example.com", "", ""}));

  // The same hash again is a unique violation, hence a conflict. The unknown user below adds no
  // row and gives auth::ErrUnauthenticated.
  auto dup = repo().CreateSession(bg_, s);
  ASSERT_THAT(dup, ErrorIs(auth::ErrAccountConflict));
  auto none = repo().CreateSession(bg_, {Hash("s2"), "u_nobody", T0, T0 + 1h});
  ASSERT_THAT(none, ErrorIs(auth::ErrUnauthenticated));
  EXPECT_THAT(repo().GetSession(bg_, Hash("unknown")), ErrorIs(auth::ErrUnauthenticated));

  // An expired session is handed back as stored: its times are the caller's to judge.
  const auth::Session old{Hash("old"), "u_a", T0 - 24h * 100, T0 - 24h * 70};
  ASSERT_TRUE(repo().CreateSession(bg_, old));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto stored, repo().GetSession(bg_, old.Hash));
  EXPECT_EQ(stored.Session, old);

  // Deleting a session that does not exist is no error.
  ASSERT_TRUE(repo().DeleteSession(bg_, Hash("unknown")));
  ASSERT_TRUE(repo().DeleteSession(bg_, old.Hash));
  EXPECT_FALSE(repo().GetSession(bg_, old.Hash));

  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  EXPECT_THAT(repo().GetSession(bg_, h), ErrorIs(auth::ErrUnauthenticated));
  auto after = repo().CreateSession(bg_, {Hash("s3"), "u_a", T0, T0 + 1h});
  ASSERT_THAT(after, ErrorIs(auth::ErrUnauthenticated));
  // Zero covers both: the deletion removed the first session, and the refused one was never
  // written.
  EXPECT_EQ(Rows("web_sessions"), 0);
}

// Tries both ends of the time in which a session may slide, then its limit of age.
TEST_F(AuthAccountsTest, RefreshSlidesOnlyUsableSessions) {
  SignUp("u_a", "a@example.com");
  const Bytes h = Hash("s1");
  ASSERT_TRUE(repo().CreateSession(bg_, {h, "u_a", T0, T0 + 24h}));
  const struct {
    std::string name;
    Bytes hash;
    Time now;
  } refused[] = {
      {"at expiry", h, T0 + 24h},
      {"before creation", h, T0 - 1s},
      {"unknown session", Hash("nope"), T0 + 1h},
  };
  for (const auto& c : refused) {
    auto st = repo().RefreshSession(bg_, c.hash, c.now, c.now + 1h);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st, ErrorIs(auth::ErrUnauthenticated)) << c.name;
  }

  // Slid day by day up to 90 days of age, and not at that age.
  Time now = T0;
  for (int day = 1; day < 90; ++day) {
    // One second short of each full day. Without it the first step would land on the expiry and be
    // refused. Later steps are 24 hours apart and each grants 48, so the session never runs out on
    // the way.
    now = T0 + 24h * day - 1s;
    ASSERT_TRUE(repo().RefreshSession(bg_, h, now, now + 48h)) << day;
  }
  EXPECT_EQ(Scalar<Time>("SELECT last_seen_at FROM web_sessions"), now);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto refreshed, repo().GetSession(bg_, h));
  EXPECT_EQ(refreshed.Session.ExpiresAt, now + 48h);
  // The last step, day 89, set the expiry to one second before T0 + 91 days. At T0 + 90 days the
  // session is therefore unexpired, and only its age can refuse it.
  auto aged = repo().RefreshSession(bg_, h, T0 + 24h * 90, T0 + 24h * 91);
  ASSERT_THAT(aged, ErrorIs(auth::ErrUnauthenticated));
}

// Each deleted session meets just one of the two limits, so neither can hide a mistake in the
// other.
TEST_F(AuthAccountsTest, CleanupDeletesExpiredAndNinetyDayOldSessions) {
  SignUp("u_a", "a@example.com");
  const Time now = T0 + 24h * 200;
  // Both limits include their own second: expiring at now and being exactly 90 days old are
  // deleted, while one second younger is kept.
  const struct {
    std::string id;
    Time created;
    Time expires;
    bool kept;
  } sessions[] = {
      {"expires now", now - 1h, now, false},
      {"ninety days old", now - 24h * 90, now + 1h, false},
      {"a second younger", now - 24h * 90 + 1s, now + 1h, true},
      {"fresh", now - 1h, now + 1h, true},
  };
  for (const auto& s : sessions) {
    ASSERT_TRUE(repo().CreateSession(bg_, {Hash(s.id), "u_a", s.created, s.expires}));
  }
  ASSERT_TRUE(repo().Cleanup(bg_, now));
  for (const auto& s : sessions) {
    // GetSession hands back expired sessions too, so a missing one was really deleted.
    EXPECT_EQ(repo().GetSession(bg_, Hash(s.id)).has_value(), s.kept) << s.id;
  }
}

// A user who may not see a workspace gets an empty history, the same answer as for a workspace
// without entries.
TEST_F(AuthAccountsTest, TrustHistoryIsForLiveMembersOnly) {
  const std::string ws = SignUp("u_a", "a@example.com");
  SignUp("u_b", "b@example.com");
  for (int seq = 0; seq < 3; ++seq) {
    // Written straight to the table, because this read neither checks nor replays the chain, so
    // entries of any shape will do.
    Exec(
        "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
        "VALUES ($1, $2, sha256($2::text::bytea), jsonb_build_object('seq', $2), 'x')",
        {ws, std::int64_t{seq}});
  }
  auto mine = repo().TrustHistory(bg_, "u_a", ws, T0);
  ASSERT_THAT(mine, IsOk());
  // In order of seq, and in the database's own rendering of the JSON, with a space after the
  // colon.
  EXPECT_EQ(mine->Entries,
            (std::vector<std::string>{R"({"seq": 0})", R"({"seq": 1})", R"({"seq": 2})"}));
  EXPECT_EQ(mine->LastSync, T0);

  // The workspace exists and has entries, but u_b is no member. The time of the call is still
  // filled in.
  auto theirs = repo().TrustHistory(bg_, "u_b", ws, T0 + 1s);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->Entries.empty());
  EXPECT_EQ(theirs->LastSync, T0 + 1s);

  ASSERT_TRUE(repo().SoftDeleteAccount(bg_, "u_a", T0));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto history, repo().TrustHistory(bg_, "u_a", ws, T0));
  EXPECT_TRUE(history.Entries.empty());
}

// The account and session are valid and the context is cancelled before either read, so the
// cancellation alone causes both failures.
TEST_F(AuthAccountsTest, EndedContextIsAStorageFailureAndNoSession) {
  SignUp("u_a", "a@example.com");
  const Bytes h = Hash("s1");
  ASSERT_TRUE(repo().CreateSession(bg_, {h, "u_a", T0, T0 + 1h}));
  auto [ctx, cancel] = WithCancel(bg_);
  cancel();
  auto session = repo().GetSession(ctx, h);
  // GetSession gives this for every failure, so a cancelled request looks like one that is not
  // signed in.
  ASSERT_THAT(session, ErrorIs(auth::ErrUnauthenticated));
  auto user = repo().GetUser(ctx, "u_a");
  ASSERT_THAT(user, ErrorMessage("auth: storage failure"));
  // Callers cannot match the cancellation through the returned error. Its cause appears only in
  // the log text.
  EXPECT_THAT(user, ::testing::Not(ErrorIs(ErrCanceled)));
  EXPECT_THAT(user.error().LogText(), ::testing::StartsWith("auth: storage failure (cause: "));
}

}  // namespace auth_repository_accounts_test
}  // namespace
}  // namespace brimoth::store
