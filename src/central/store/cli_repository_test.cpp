/*
 * Exercises the CLI repository against a database prepared by the store fixture, checking results
 * both through the repository and with direct SQL. The helpers take a request through creation,
 * approval and claim, deriving codes and hashes from the ids so that a later lookup can rebuild
 * them. Most times are offsets from one fixed instant passed in as arguments, and SQL sets up
 * states the repository refuses to produce. Two race tests accept either winner but insist that
 * the stored rows match it. A second fixture adds workspaces and nodes for the membership, listing
 * and metadata cases.
 */
#include "src/central/store/cli_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/conn.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {
namespace {
namespace cli_repository_test {

using namespace std::chrono_literals;
using testing::Hash;
using testing::StoreTest;

const Time kT0 = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// Opens each test with a repository and two live, verified users, u_1 and u_2. Two are needed so
// that a refusal for the wrong user can be told from one for a missing account.
class CLIRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function, so this one has to
    // stop by itself before it uses the store.
    if (HasFatalFailure() || IsSkipped()) return;
    repo_.emplace(NewCLIRepository(store()));
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true)");
  }

  CLIRepository& repo() { return *repo_; }

  // Derives the unique values from the id: "r_1" gets the user code "UC-r_1" and the hash of
  // "poll-r_1". Requests with different ids therefore never collide by accident.
  Result<queries::CliRequest> Create(std::string id, Time expires = kT0 + 10min) {
    return repo().CreateCLIRequest(bg_, id, "UC-" + id, Hash("poll-" + id), "linux", "host-1",
                                   "1.2.3", IPAddr::V4(192, 0, 2, 7), expires);
  }
  // Returns void because the ASSERT macros require it. A failure ends this helper but not the test
  // that called it, which then fails on its own checks.
  void CreateApproved(std::string id, std::string user = "u_1") {
    ASSERT_TRUE(Create(id));
    ASSERT_TRUE(repo().ApproveCLIRequest(bg_, id, user));
  }
  // The token's hash is taken from its id, so Token("t_1") can find it later. The empty hostname
  // is deliberate and lets a caller check that it is stored as NULL.
  Result<queries::CliToken> Claim(std::string req, std::string token, std::string user = "u_1",
                                  Time expires = kT0 + 24h) {
    return repo().ClaimAndIssueToken(bg_, req, token, Hash(token), user, "linux", "", expires);
  }

  // The token alone, whatever its state, as the bearer read finds it.
  Result<queries::CliToken> Token(std::string_view token) {
    auto got = repo().GetCLITokenAndUser(bg_, Hash(token));
    if (!got) return Fail(got.error());
    return got->token;
  }

  // Optional because the store exists only after the base SetUp has run; it is filled there and
  // not in a constructor.
  std::optional<CLIRepository> repo_;
};

TEST_F(CLIRepositoryTest, CreatedRequestReadsBackByIDAndCode) {
  // Read before the insert to give CreatedAt a lower bound. The check below allows one second of
  // slack under it.
  Time before = SystemClock().Now();
  auto created = Create("r_1");
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->ID, "r_1");
  EXPECT_EQ(created->UserCode, "UC-r_1");
  EXPECT_EQ(created->PollSecretHash, Hash("poll-r_1"));
  EXPECT_EQ(created->Os, db::NullText::Of("linux"));
  EXPECT_EQ(created->Hostname, db::NullText::Of("host-1"));
  EXPECT_EQ(created->CliVersion, db::NullText::Of("1.2.3"));
  EXPECT_EQ(created->ClientIp, IPAddr::V4(192, 0, 2, 7));
  EXPECT_EQ(created->Status, "pending");
  EXPECT_FALSE(created->UserID.valid);
  EXPECT_FALSE(created->TokenID.valid);
  EXPECT_EQ(created->ExpiresAt, db::Timestamp::At(kT0 + 10min));
  EXPECT_FALSE(created->LastPollAt.valid);
  ASSERT_TRUE(created->CreatedAt.valid);
  EXPECT_GE(created->CreatedAt.time, before - 1s);  // the wall clock, not a caller's time

  // Compares whole rows, so the row returned by the insert has to equal what a later read finds by
  // either key, including the columns not checked one by one above.
  auto by_id = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_THAT(by_id, IsOk());
  EXPECT_EQ(*by_id, *created);
  auto by_code = repo().GetCLIRequestByUserCode(bg_, "UC-r_1");
  ASSERT_THAT(by_code, IsOk());
  EXPECT_EQ(*by_code, *created);
}

// The rows a repository creates carry its clock's time: the wall clock unless it is given one.
TEST_F(CLIRepositoryTest, CreatedRowsAreStampedByTheRepositorysClock) {
  // Starts an hour before kT0, a time the wall clock cannot return, so a stamp equal to it must
  // have come from this clock.
  ManualClock clock(kT0 - 1h);
  CLIRepository stamped = NewCLIRepository(store(), clock);
  auto created = stamped.CreateCLIRequest(bg_, "r_1", "UC-1", Hash("p"), "", "", "", std::nullopt,
                                          kT0 + 10min);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->CreatedAt, db::Timestamp::At(kT0 - 1h));
  ASSERT_TRUE(stamped.ApproveCLIRequest(bg_, "r_1", "u_1"));
  // Moves the clock between the two inserts. The token must be stamped 23:01 where the request has
  // 23:00, which shows that the clock is read for each row and not once at construction.
  clock.Advance(1min);
  auto token =
      stamped.ClaimAndIssueToken(bg_, "r_1", "t_1", Hash("t_1"), "u_1", "linux", "", kT0 + 24h);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->CreatedAt, db::Timestamp::At(kT0 - 1h + 1min));
}

TEST_F(CLIRepositoryTest, EmptyClientDetailsAreStoredAsNull) {
  auto created =
      repo().CreateCLIRequest(bg_, "r_1", "UC-1", Hash("p"), "", "", "", std::nullopt, kT0);
  ASSERT_THAT(created, IsOk());
  auto got = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Os.valid);
  EXPECT_FALSE(got->Hostname.valid);
  EXPECT_FALSE(got->CliVersion.valid);
  EXPECT_FALSE(got->ClientIp.has_value());
  // Asks the database itself, since a stored empty string and a NULL are different values there.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE os IS NULL AND hostname IS NULL "
                  "AND cli_version IS NULL AND client_ip IS NULL"),
            1);
}

TEST_F(CLIRepositoryTest, DuplicateIDOrUserCodeIsWrappedServerError) {
  ASSERT_TRUE(Create("r_1"));
  // Only the user code collides here, as "UC-r_1" is what Create made for r_1; the second attempt
  // below collides only on the id. Each unique key is thus tested alone.
  auto same_code =
      repo().CreateCLIRequest(bg_, "r_2", "UC-r_1", Hash("p"), "", "", "", std::nullopt, kT0);
  ASSERT_FALSE(same_code);
  EXPECT_EQ(db::SqlState(same_code.error()), db::kUniqueViolation);
  EXPECT_THAT(
      same_code,
      ErrorMessage(::testing::StartsWith("create cli request: store: transaction callback: ")));
  auto same_id =
      repo().CreateCLIRequest(bg_, "r_1", "UC-other", Hash("p"), "", "", "", std::nullopt, kT0);
  ASSERT_FALSE(same_id);
  EXPECT_EQ(db::SqlState(same_id.error()), db::kUniqueViolation);
  // Neither failed insert left a row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_requests"), 1);
}

TEST_F(CLIRepositoryTest, MissingRequestIsNotFoundThroughTheWrapping) {
  // The four calls run while the list is being built. The user u_1 is live, so the approval gets
  // past the account check and fails on the missing request like the others.
  for (auto r :
       {repo().GetCLIRequestByID(bg_, "nope"), repo().GetCLIRequestByUserCode(bg_, "nope"),
        repo().ApproveCLIRequest(bg_, "nope", "u_1"), repo().DenyCLIRequest(bg_, "nope")}) {
    ASSERT_THAT(r, ErrorIs(ErrNotFound));
    EXPECT_THAT(r, ErrorMessage("store: transaction callback: store: record not found"));
  }
}

TEST_F(CLIRepositoryTest, UserCodeMatchIsExact) {
  ASSERT_TRUE(Create("r_1"));
  // Differs from the stored code only in the case of its first two letters.
  auto r = repo().GetCLIRequestByUserCode(bg_, "uc-r_1");
  ASSERT_THAT(r, ErrorIs(ErrNotFound));
}

TEST_F(CLIRepositoryTest, RequestLeavesPendingOnlyOnce) {
  // Expired but pending: the expiry is the caller's test.
  ASSERT_TRUE(Create("r_1", kT0 - 1h));
  auto approved = repo().ApproveCLIRequest(bg_, "r_1", "u_1");
  ASSERT_THAT(approved, IsOk());
  EXPECT_EQ(approved->Status, "approved");
  EXPECT_EQ(approved->UserID, db::NullText::Of("u_1"));
  EXPECT_EQ(approved->Os, db::NullText::Of("linux"));  // the service mails these
  EXPECT_EQ(approved->ClientIp, IPAddr::V4(192, 0, 2, 7));

  ASSERT_TRUE(Create("r_2"));
  auto denied = repo().DenyCLIRequest(bg_, "r_2");
  ASSERT_THAT(denied, IsOk());
  EXPECT_EQ(denied->Status, "denied");
  EXPECT_FALSE(denied->UserID.valid);

  // The braces run these four calls in order, before the loop looks at a result. The approvals
  // name u_2, a live account, so the refusal must come from the request's status, and an approval
  // that slipped through would show as a changed user.
  struct Case {
    const char* name;
    Result<queries::CliRequest> r;
  } cases[] = {
      {"approve approved", repo().ApproveCLIRequest(bg_, "r_1", "u_2")},
      {"deny approved", repo().DenyCLIRequest(bg_, "r_1")},
      {"approve denied", repo().ApproveCLIRequest(bg_, "r_2", "u_2")},
      {"deny denied", repo().DenyCLIRequest(bg_, "r_2")},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_THAT(c.r, ErrorIs(ErrNotFound)) << c.name;
  }
  // The refused calls must have left both rows exactly as the first decision returned them, not
  // merely with the same status.
  auto r1 = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, *approved);
  auto r2 = repo().GetCLIRequestByID(bg_, "r_2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, *denied);
}

TEST_F(CLIRepositoryTest, PollTimeIsSetWhateverTheStatusAndMissingIDIsNoError) {
  CreateApproved("r_1");
  ASSERT_TRUE(repo().UpdateCLIRequestPoll(bg_, "r_1", kT0 + 5s));
  auto got = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastPollAt, db::Timestamp::At(kT0 + 5s));
  EXPECT_EQ(got->Status, "approved");
  // Updating no row is a success for this method, whereas the reads and decisions report
  // ErrNotFound.
  EXPECT_TRUE(repo().UpdateCLIRequestPoll(bg_, "nope", kT0));
}

TEST_F(CLIRepositoryTest, ClaimIssuesOneReadTokenForAnApprovedRequest) {
  CreateApproved("r_1");
  auto token = Claim("r_1", "t_1");
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->ID, "t_1");
  EXPECT_EQ(token->UserID, "u_1");
  EXPECT_EQ(token->TokenHash, Hash("t_1"));
  EXPECT_EQ(token->Scope, "read");
  EXPECT_EQ(token->Os, db::NullText::Of("linux"));
  EXPECT_FALSE(token->Hostname.valid);  // empty is NULL
  EXPECT_TRUE(token->CreatedAt.valid);
  EXPECT_EQ(token->ExpiresAt, db::Timestamp::At(kT0 + 24h));
  EXPECT_FALSE(token->LastUsedAt.valid);
  EXPECT_FALSE(token->RevokedAt.valid);

  auto req = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->TokenID, db::NullText::Of("t_1"));

  // Uses a fresh token id and hash, so no unique key can be what stops it; the refusal comes from
  // the request already having a token.
  auto again = Claim("r_1", "t_2");
  ASSERT_THAT(again, ErrorIs(ErrCLIRequestClaimed));
  EXPECT_THAT(again, ErrorMessage("claim and issue cli token: store: transaction callback: "
                                  "store: cli request already claimed"));
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 1);
}

TEST_F(CLIRepositoryTest, ClaimOfARequestThatCannotGiveATokenInsertsNothing) {
  ASSERT_TRUE(Create("pending"));
  ASSERT_TRUE(Create("denied"));
  ASSERT_TRUE(repo().DenyCLIRequest(bg_, "denied"));
  // Covers three reasons with one expected error: not yet decided, denied, and never created. The
  // claiming user is live, so the account check is not the one that refuses.
  for (const char* id : {"pending", "denied", "absent"}) {
    auto r = Claim(id, std::string("t_") + id);
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r, ErrorIs(ErrCLIRequestClaimed)) << id;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
  // The claim writes the token id to the request before the token is inserted, so the request
  // table is checked for leftovers as well as the token table.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE token_id IS NOT NULL"), 0);
}

TEST_F(CLIRepositoryTest, ClaimForAnotherUserThanTheApproverChangesNothing) {
  CreateApproved("r_1", "u_1");
  // u_2 is live and the request is approved, so the claim statement itself succeeds and the
  // refusal comes from comparing the returned row's user. The token id was already written by
  // then, which makes the rollback visible below.
  auto wrong = Claim("r_1", "t_1", "u_2");
  ASSERT_THAT(wrong, ErrorIs(ErrCLIRequestClaimed));
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
  auto req = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->TokenID.valid);  // rolled back: the approver can still claim it

  auto right = Claim("r_1", "t_2", "u_1");
  ASSERT_THAT(right, IsOk());
  EXPECT_EQ(right->UserID, "u_1");
}

TEST_F(CLIRepositoryTest, FailedTokenInsertLeavesTheRequestClaimable) {
  // A token hash already in use breaks the insert's unique key.
  CreateApproved("r_1");
  // Supplies a stored token whose hash the next claim can reuse.
  CreateApproved("r_2");
  ASSERT_TRUE(Claim("r_2", "t_2"));
  // New token id t_3 with the hash of t_2: the request is claimed first, then the insert breaks on
  // the hash. This is the path where only the rollback keeps the request usable.
  auto dup = repo().ClaimAndIssueToken(bg_, "r_1", "t_3", Hash("t_2"), "u_1", "", "", kT0);
  ASSERT_FALSE(dup);
  // A storage failure must stay distinct from a spent request, because here a later attempt can
  // succeed.
  EXPECT_FALSE(dup.error().Is(ErrCLIRequestClaimed));
  EXPECT_EQ(db::SqlState(dup.error()), db::kUniqueViolation);
  EXPECT_THAT(dup, ErrorMessage(::testing::StartsWith("claim and issue cli token: ")));
  auto req = repo().GetCLIRequestByID(bg_, "r_1");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->TokenID.valid);

  // The same request now gives a token, making two with the one issued for r_2.
  auto good = Claim("r_1", "t_1");
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 2);
}

// No request is approved, and no token issued, in the name of an account that is deleted or
// does not exist; nothing changes.
TEST_F(CLIRepositoryTest, NoDecisionInTheNameOfAnAccountThatIsNotLive) {
  Sql("INSERT INTO users (id, email, email_verified, deleted_at) "
      "VALUES ('u_gone', 'g@example.com', true, now())");
  // A deleted account, an id with no row, and an empty id must all be refused alike.
  for (const char* user : {"u_gone", "u_missing", ""}) {
    SCOPED_TRACE(user);
    const std::string id = std::string("r_") + user;
    ASSERT_TRUE(Create(id));
    auto approved = repo().ApproveCLIRequest(bg_, id, user);
    ASSERT_THAT(approved, ErrorIs(auth::ErrUnauthenticated));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto pending, repo().GetCLIRequestByID(bg_, id));
    EXPECT_EQ(pending.Status, "pending");

    // Approved in its name as the account was still live.
    Sql("UPDATE cli_requests SET status = 'approved', user_id = '" + std::string(user) +
        "' WHERE id = '" + id + "'");
    // The request is now approved for the very user who claims it, so neither its status nor the
    // user comparison can refuse; what remains is the check that the account is live.
    auto claimed = Claim(id, "t_" + id, user);
    ASSERT_THAT(claimed, ErrorIs(ErrCLIRequestClaimed));
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto unclaimed, repo().GetCLIRequestByID(bg_, id));
    EXPECT_FALSE(unclaimed.TokenID.valid);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
}

// A decision in the account's name and the account's deletion, from one barrier: either the
// decision commits first and the deletion undoes it (the request ended, the token revoked), or
// the deletion commits first and the decision is refused. After a recovery the request gives
// no token either way.
TEST_F(CLIRepositoryTest, ApprovalsAndClaimsOrderWholeAgainstTheAccountsDeletion) {
  AuthRepository accounts(store());
  for (int round = 0; round < testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    // Moves on by one second each round, so a revocation time seen below can be matched to this
    // round's deletion and not an earlier one.
    const Time deleted_at = kT0 + std::chrono::seconds(round);

    // An approval against the deletion.
    ASSERT_TRUE(Create("a_" + n));
    // Both results begin as failures, so a racer that did not run cannot be taken for a success.
    // Each thread writes a different variable.
    Result<queries::CliRequest> approved = Fail(Error::New("not run"));
    Status deleted = Fail(Error::New("not run"));
    testing::Race(2, [&](int i) {
      if (i == 0) {
        approved = repo().ApproveCLIRequest(bg_, "a_" + n, "u_1");
      } else {
        deleted = accounts.SoftDeleteAccount(bg_, "u_1", deleted_at);
      }
    });
    ASSERT_THAT(deleted, IsOk());
    auto a = repo().GetCLIRequestByID(bg_, "a_" + n);
    ASSERT_TRUE(a);
    // The approval's own result tells which side committed first. If it succeeded, the deletion
    // came later and must have ended the request; if it was refused, the request must be
    // untouched.
    if (approved) {
      EXPECT_EQ(a->Status, "expired");  // ended by the deletion that came after
    } else {
      EXPECT_THAT(approved, ErrorIs(auth::ErrUnauthenticated));
      EXPECT_EQ(a->Status, "pending");
    }
    // Makes the account live again, so the failed claim that follows is due to the request, which
    // is expired or still pending, and not to the account.
    ASSERT_TRUE(accounts.RecoverAccount(bg_, "u_1"));
    EXPECT_FALSE(Claim("a_" + n, "t_a_" + n));

    // A claim against the deletion.
    CreateApproved("c_" + n);
    Result<queries::CliToken> claimed = Fail(Error::New("not run"));
    testing::Race(2, [&](int i) {
      if (i == 0) {
        claimed = Claim("c_" + n, "t_c_" + n);
      } else {
        deleted = accounts.SoftDeleteAccount(bg_, "u_1", deleted_at);
      }
    });
    ASSERT_THAT(deleted, IsOk());
    auto c = repo().GetCLIRequestByID(bg_, "c_" + n);
    ASSERT_TRUE(c);
    // If the claim won, its token must exist and carry the deletion's time as its revocation. If
    // it lost, the request was ended without ever receiving a token id.
    if (claimed) {
      EXPECT_EQ(c->TokenID, db::NullText::Of("t_c_" + n));
      auto token = Token("t_c_" + n);
      ASSERT_TRUE(token);
      EXPECT_EQ(token->RevokedAt, db::Timestamp::At(deleted_at));  // revoked by the deletion
    } else {
      EXPECT_THAT(claimed, ErrorIs(ErrCLIRequestClaimed));
      EXPECT_EQ(c->Status, "expired");
      EXPECT_FALSE(c->TokenID.valid);
    }
    ASSERT_TRUE(accounts.RecoverAccount(bg_, "u_1"));
    // Tries a second token id after the recovery: the request has either given its token already
    // or expired, so both outcomes of the race must refuse it.
    EXPECT_FALSE(Claim("c_" + n, "t_c2_" + n));
    // Recovery brings back the account but not its tokens, so no unrevoked one may remain after
    // any round.
    EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens WHERE revoked_at IS NULL"), 0);
  }
}

TEST_F(CLIRepositoryTest, ConcurrentClaimsIssueExactlyOneToken) {
  constexpr int kClaims = 4;
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string req = "r_" + std::to_string(round);
    CreateApproved(req);
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<Result<queries::CliToken>> results(kClaims, Fail(Error::New("not run")));
    testing::Race(kClaims, [&](int i) {
      // Every racer brings its own token id and hash, for example t_0_0 to t_0_3 in the first
      // round. The losers therefore cannot fail on a unique key and have to be refused by the
      // claim.
      results[i] = Claim(req, "t_" + std::to_string(round) + "_" + std::to_string(i));
    });
    int issued = 0;
    for (auto& r : results) {
      if (r) {
        ++issued;
      } else {
        EXPECT_THAT(r, ErrorIs(ErrCLIRequestClaimed));
      }
    }
    EXPECT_EQ(issued, 1) << "round " << round;
    // Tokens of earlier rounds stay in the table, so the total grows by one a round: 1 after round
    // 0, 2 after round 1.
    EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), round + 1);
  }
}

TEST_F(CLIRepositoryTest, TokenLookupRevocationAndLastUse) {
  CreateApproved("r_1");
  ASSERT_TRUE(Claim("r_1", "t_1", "u_1", kT0 - 1h));  // already expired: returned unchanged
  auto got = Token("t_1");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ExpiresAt, db::Timestamp::At(kT0 - 1h));
  auto missing = Token("nope");
  ASSERT_THAT(missing, ErrorIs(ErrNotFound));

  ASSERT_TRUE(repo().UpdateCLITokenLastUsed(bg_, "t_1", kT0 + 1s));
  EXPECT_TRUE(repo().UpdateCLITokenLastUsed(bg_, "nope", kT0));

  // The wrong user gets the same answer as for a missing token, and the read below confirms that
  // nothing was revoked while the last use was kept.
  auto other_user = repo().RevokeCLIToken(bg_, "t_1", "u_2", kT0 + 2s);
  ASSERT_THAT(other_user, ErrorIs(ErrNotFound));
  got = Token("t_1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->RevokedAt.valid);
  EXPECT_EQ(got->LastUsedAt, db::Timestamp::At(kT0 + 1s));

  auto revoked = repo().RevokeCLIToken(bg_, "t_1", "u_1", kT0 + 3s);
  ASSERT_THAT(revoked, IsOk());
  EXPECT_EQ(revoked->RevokedAt, db::Timestamp::At(kT0 + 3s));
  // Both ways of revoking refuse a token that is already revoked, so neither the time of +4s nor
  // that of +5s may replace the first one, +3s.
  auto twice = repo().RevokeCLIToken(bg_, "t_1", "u_1", kT0 + 4s);
  ASSERT_THAT(twice, ErrorIs(ErrNotFound));
  auto by_hash = repo().RevokeCLITokenByHash(bg_, Hash("t_1"), kT0 + 5s);
  ASSERT_THAT(by_hash, ErrorIs(ErrNotFound));

  got = Token("t_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RevokedAt, db::Timestamp::At(kT0 + 3s));            // the first revocation stays
  ASSERT_TRUE(repo().UpdateCLITokenLastUsed(bg_, "t_1", kT0 + 6s));  // revoked or not

  CreateApproved("r_2");
  ASSERT_TRUE(Claim("r_2", "t_2"));
  auto logout = repo().RevokeCLITokenByHash(bg_, Hash("t_2"), kT0 + 7s);
  ASSERT_THAT(logout, IsOk());
  EXPECT_EQ(logout->ID, "t_2");
  EXPECT_EQ(logout->RevokedAt, db::Timestamp::At(kT0 + 7s));
}

// The account soft deletion revokes every live token of a user with this statement.
TEST_F(CLIRepositoryTest, RevokingAllOfAUsersTokensKeepsEarlierRevocations) {
  for (std::string id : {"a", "b"}) {
    CreateApproved("r_" + id);
    ASSERT_TRUE(Claim("r_" + id, "t_" + id));
  }
  CreateApproved("r_x", "u_2");
  ASSERT_TRUE(Claim("r_x", "t_x", "u_2"));
  // Revokes one of u_1's two tokens ahead of the sweep, so the sweep meets a revoked token, a live
  // one and another user's.
  ASSERT_TRUE(repo().RevokeCLIToken(bg_, "t_a", "u_1", kT0));

  // Runs the query directly in a transaction, as the repository has no method for it.
  auto st = store().Critical(bg_, [&](db::Tx& tx) {
    return queries::New(tx).RevokeCLITokensForUser(bg_, "u_1", db::Timestamp::At(kT0 + 1h));
  });
  ASSERT_THAT(st, IsOk());

  auto a = Token("t_a");
  auto b = Token("t_b");
  auto x = Token("t_x");
  ASSERT_TRUE(a && b && x);
  // The sweep's time is kT0 + 1h. Only t_b may carry it: t_a keeps its earlier kT0, and t_x of the
  // other user stays unrevoked.
  EXPECT_EQ(a->RevokedAt, db::Timestamp::At(kT0));
  EXPECT_EQ(b->RevokedAt, db::Timestamp::At(kT0 + 1h));
  EXPECT_FALSE(x->RevokedAt.valid);
}

TEST_F(CLIRepositoryTest, TokensListNewestFirstWithoutTheHash) {
  auto none = repo().ListCLITokensByUser(bg_, "u_1");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  for (std::string id : {"a", "b", "c"}) {
    CreateApproved("r_" + id);
    ASSERT_TRUE(Claim("r_" + id, "t_" + id));
  }
  CreateApproved("r_x", "u_2");
  ASSERT_TRUE(Claim("r_x", "t_x", "u_2"));
  // Sets the creation days by hand, as claims stamp the current time. With a on the 1st, b on the
  // 3rd and c on the 2nd, the expected order b, c, a differs from the order of insertion and from
  // its reverse.
  Sql("UPDATE cli_tokens SET created_at = '2026-01-01T00:00:00Z' WHERE id = 't_a'");
  Sql("UPDATE cli_tokens SET created_at = '2026-01-03T00:00:00Z' WHERE id = 't_b'");
  Sql("UPDATE cli_tokens SET created_at = '2026-01-02T00:00:00Z' WHERE id = 't_c'");
  // A revoked token must still be listed, in its place by creation time and with its revocation
  // shown.
  ASSERT_TRUE(repo().RevokeCLIToken(bg_, "t_c", "u_1", kT0));

  auto list = repo().ListCLITokensByUser(bg_, "u_1");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "t_b");
  EXPECT_EQ((*list)[1].ID, "t_c");
  EXPECT_EQ((*list)[2].ID, "t_a");
  EXPECT_EQ((*list)[1].RevokedAt, db::Timestamp::At(kT0));
  EXPECT_EQ((*list)[0].Scope, "read");
}

TEST_F(CLIRepositoryTest, CleanExpiredHonoursTheBoundaries) {
  // Far enough after kT0 that the 720-hour token cutoff, t - 720h, still falls 280 hours after it.
  // The cases sit on a cutoff or one microsecond before it, to show that a row exactly on the
  // cutoff stays.
  const Time t = kT0 + 1000h;
  // Requests: one expiring exactly at t stays, one a microsecond earlier goes whatever its state,
  // but for an approved one not yet claimed, which stays for its client until the same boundary
  // kCollectAfterExpiry later.
  ASSERT_TRUE(Create("keep", t));
  ASSERT_TRUE(Create("gone_pending", t - 1us));
  ASSERT_TRUE(Create("gone_claimed", t - 1us));
  ASSERT_TRUE(repo().ApproveCLIRequest(bg_, "gone_claimed", "u_1"));
  ASSERT_TRUE(Create("keep_unclaimed", t - kCollectAfterExpiry));
  ASSERT_TRUE(repo().ApproveCLIRequest(bg_, "keep_unclaimed", "u_1"));
  ASSERT_TRUE(Create("gone_unclaimed", t - kCollectAfterExpiry - 1us));
  ASSERT_TRUE(repo().ApproveCLIRequest(bg_, "gone_unclaimed", "u_1"));
  // Tokens, all from claims; the claimed request's token stays a separate row.
  ASSERT_TRUE(Claim("gone_claimed", "t_live", "u_1", t + 24h));
  // The first pair straddles the cutoff for revoked tokens, with an expiry still ahead so that
  // revocation alone decides. The second pair was never revoked and is decided by expiry: 719
  // hours ago stays, just over 720 hours ago goes.
  struct Tok {
    const char* id;
    Time expires;
    std::optional<Time> revoked;
  } toks[] = {
      {"t_revoked_at_cutoff", t + 24h, t - 720h},
      {"t_revoked_before", t + 24h, t - 720h - 1us},
      {"t_expired_719h", t - 719h, std::nullopt},
      {"t_expired_before", t - 720h - 1us, std::nullopt},
  };
  for (const auto& tok : toks) {
    std::string req = std::string("r_") + tok.id;
    CreateApproved(req);
    const db::Param args[] = {req};
    // Create's default expiry, kT0 + 10min, lies long before t, so the clean-up would delete these
    // claimed requests. Moving it to 2100 keeps them, which lets the test show that deleting a
    // token leaves its request in place.
    Sql("UPDATE cli_requests SET expires_at = '2100-01-01Z' WHERE id = $1", args);
    ASSERT_TRUE(Claim(req, tok.id, "u_1", tok.expires));
    if (tok.revoked) {
      ASSERT_TRUE(repo().RevokeCLIToken(bg_, tok.id, "u_1", *tok.revoked));
    }
  }

  ASSERT_TRUE(repo().CleanExpired(bg_, t));

  std::vector<std::string> requests;
  std::vector<std::string> tokens;
  // Reads the ids straight from the tables, so the check does not depend on the repository's own
  // reads.
  auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(auto r, tx.Query(bg_, "SELECT id FROM cli_requests ORDER BY id"));
    while (r.Next()) BRIMOTH_RETURN_IF_ERROR(r.Scan(requests.emplace_back()));
    BRIMOTH_ASSIGN_OR_RETURN(auto k, tx.Query(bg_, "SELECT id FROM cli_tokens ORDER BY id"));
    while (k.Next()) BRIMOTH_RETURN_IF_ERROR(k.Scan(tokens.emplace_back()));
    return Ok();
  });
  ASSERT_THAT(st, IsOk());
  // All four r_ requests survive although two of their tokens were deleted.
  EXPECT_EQ(requests, (std::vector<std::string>{"keep", "keep_unclaimed", "r_t_expired_719h",
                                                "r_t_expired_before", "r_t_revoked_at_cutoff",
                                                "r_t_revoked_before"}));
  // t_live remains although its request, gone_claimed, was removed: the two clean-ups do not drag
  // each other's rows along.
  EXPECT_EQ(tokens, (std::vector<std::string>{"t_expired_719h", "t_live", "t_revoked_at_cutoff"}));
}

// The bearer read's token comes with its live user; a deleted or vanished account leaves the
// token and no user.
TEST_F(CLIRepositoryTest, TokenReadWithItsUser) {
  CreateApproved("r_1");
  ASSERT_TRUE(Claim("r_1", "t_1", "u_1", kT0 - 1h));
  Sql("UPDATE users SET display_name = 'Mina', locale = 'en' WHERE id = 'u_1'");
  auto got = repo().GetCLITokenAndUser(bg_, Hash("t_1"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->token.ID, "t_1");
  EXPECT_EQ(got->token.UserID, "u_1");
  EXPECT_EQ(got->token.ExpiresAt, db::Timestamp::At(kT0 - 1h));
  EXPECT_EQ(got->user, (auth::User{"u_1", "a@example.com", "Mina", "en"}));

  // Marks the account deleted by SQL alone, so the read meets a token whose user is gone without
  // the rest of an account deletion having run. It must succeed with the user empty, not fail as
  // an unknown hash does.
  Sql("UPDATE users SET deleted_at = now() WHERE id = 'u_1'");
  got = repo().GetCLITokenAndUser(bg_, Hash("t_1"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->token.ID, "t_1");
  EXPECT_FALSE(got->user.has_value());

  auto missing = repo().GetCLITokenAndUser(bg_, Hash("nope"));
  ASSERT_THAT(missing, ErrorIs(ErrNotFound));
}

// Adds two workspaces and four nodes but no memberships, so each test grants exactly those it
// needs. The node n_b is inserted before n_a though its name sorts later, and the removed n_gone
// has the name that sorts first, so a wrong order or a listed removed node would show at once.
class CLINodeTest : public CLIRepositoryTest {
 protected:
  void SetUp() override {
    CLIRepositoryTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
    Sql("INSERT INTO nodes (node_id, workspace_id, name, tags, machine_hash, info) VALUES "
        "('n_b', 'w_1', 'beta', '{web,prod}', 'm1', '{}'), "
        "('n_a', 'w_1', 'alpha', '{}', 'm2', '{\"os\": \"linux\"}'), "
        "('n_gone', 'w_1', 'aaa', '{}', 'm3', '{}'), "
        "('n_other', 'w_2', 'other', '{}', 'm4', '{}')");
    Sql("UPDATE nodes SET removed_at = '2026-01-01Z' WHERE node_id = 'n_gone'");
  }
};

// The list comes only with a membership: no member, no workspace, no list.
TEST_F(CLINodeTest, MemberNodesNeedTheMembership) {
  Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1')");
  auto listed = repo().ListMemberNodes(bg_, "w_1", "u_1");
  ASSERT_THAT(listed, IsOk());
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 2u);
  EXPECT_EQ((**listed)[0].NodeID, "n_a");
  // Three ways to lack a membership: a user outside the workspace, a member of a different
  // workspace, and a workspace that does not exist. All give a successful nullopt, so the caller
  // cannot tell them apart.
  for (auto [ws, user] : {std::pair{"w_1", "u_2"}, {"w_2", "u_1"}, {"w_none", "u_1"}}) {
    auto none = repo().ListMemberNodes(bg_, ws, user);
    ASSERT_THAT(none, IsOk());
    EXPECT_FALSE(none->has_value()) << ws << " " << user;
  }
}

TEST_F(CLINodeTest, ReadsSeeLiveNodesOnly) {
  Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1'), "
      "('w_2', 'u_1')");
  // Takes away the last live node of w_2. The member must then get a list that is present but
  // empty, which is distinct from the nullopt given without a membership.
  Sql("UPDATE nodes SET removed_at = '2026-01-01Z' WHERE node_id = 'n_other'");
  auto listed = repo().ListMemberNodes(bg_, "w_1", "u_1");
  ASSERT_THAT(listed, IsOk());
  ASSERT_TRUE(listed->has_value());
  const auto& list = **listed;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].NodeID, "n_a");
  EXPECT_EQ(list[1].NodeID, "n_b");
  EXPECT_EQ(list[1].Tags, (std::vector<std::string>{"web", "prod"}));
  auto empty = repo().ListMemberNodes(bg_, "w_2", "u_1");
  ASSERT_THAT(empty, IsOk());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  auto node = repo().GetNodeByID(bg_, "n_b");
  ASSERT_THAT(node, IsOk());
  EXPECT_EQ(node->Name, "beta");
  // By id, a removed node looks the same as one that never existed.
  for (const char* id : {"n_gone", "n_none"}) {
    auto r = repo().GetNodeByID(bg_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r, ErrorIs(ErrNotFound)) << id;
  }
}

TEST_F(CLINodeTest, MetadataUpdateKeepsWhatIsNotGiven) {
  auto before = repo().GetNodeByID(bg_, "n_b");
  ASSERT_TRUE(before);
  // Gives neither a name nor tags. The whole row is compared, so the call must succeed and still
  // change no column.
  auto unchanged = repo().UpdateNodeMetadata(bg_, "n_b", "", std::nullopt);
  ASSERT_THAT(unchanged, IsOk());
  EXPECT_EQ(*unchanged, *before);

  auto renamed = repo().UpdateNodeMetadata(bg_, "n_b", " spaced ", std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, " spaced ");  // written unchanged
  EXPECT_EQ(renamed->Tags, before->Tags);

  // The tag list is present but empty, unlike the nullopt above: it clears the tags, while the
  // empty name keeps " spaced ".
  auto cleared = repo().UpdateNodeMetadata(bg_, "n_b", "", std::vector<std::string>{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Name, " spaced ");
  EXPECT_TRUE(cleared->Tags.empty());

  auto tagged = repo().UpdateNodeMetadata(bg_, "n_b", "b", std::vector<std::string>{"x"});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->Tags, std::vector<std::string>{"x"});

  // A removed node cannot be updated either; the update finds no row for it, as for an unknown id.
  for (const char* id : {"n_gone", "n_none"}) {
    auto r = repo().UpdateNodeMetadata(bg_, id, "new", std::nullopt);
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r, ErrorIs(ErrNotFound)) << id;
  }
}

}  // namespace cli_repository_test
}  // namespace
}  // namespace brimoth::store
