// The CLI sign-in service over real sockets against PostgreSQL.
#include "src/central/cliauth/service.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/cliauth/store_repository.hpp"
#include "src/central/cliauth/testing/flow.hpp"
#include "src/central/usercode/usercode.hpp"

namespace brimoth::cliauth {
namespace {

using namespace std::chrono_literals;
using net::testing::Fields;
using net::testing::Response;
using testing::FlowServiceTest;
using testing::kConsole;
using testing::kOrigin;
using testing::Obj;
using testing::S;
using testing::Session;

// The header session, with the repository of the accounts it names.
class fakeAuth final : public WebAuthenticator {
 public:
  explicit fakeAuth(store::Store st) : session_(std::move(st)) {}
  Result<auth::User> Authenticate(net::Request& r, net::ResponseWriter& w) override {
    return session_.Authenticate(r, w);
  }
  auth::Repository& Repo() override { return session_.Repo(); }

 private:
  testing::HeaderSession session_;
};

// Keeps queued mails in memory and reports success for each. The service calls Enqueue from a
// server thread while the test body looks at the list, so both sides take the mutex.
class recordingOutbox final : public Outbox {
 public:
  Status Enqueue(const Context&, const OutboxMail& mail) override {
    std::lock_guard lk(mu);
    mails.push_back(mail);
    return Ok();
  }
  // Public so that a test can hold it while it reads `mails`; reading without it races with a
  // request still being served.
  std::mutex mu;
  std::vector<OutboxMail> mails;
};

// Gives three fixed answers: one address with city and country, one with a city alone, and not
// found for the rest. Results point at the members below, so the locator must outlive each result
// it hands out.
class fixedLocator final : public iploc::Locator {
 public:
  // The text form parses first and then shares LookupAddr; text that is no address fails with
  // ErrInvalidIP, which differs from an address that is merely not found.
  Result<iploc::LookupResult> Lookup(const Context& ctx, std::string_view address) const override {
    auto ip = ParseIP(address);
    if (!ip) return Fail(iploc::ErrInvalidIP);
    return LookupAddr(ctx, *ip);
  }
  Result<iploc::LookupResult> LookupAddr(const Context&, const IPAddr& addr) const override {
    if (addr.String() == "203.0.113.7") return iploc::LookupResult{&seoul_, true};
    if (addr.String() == "198.51.100.1") return iploc::LookupResult{&cityOnly_, true};
    return iploc::LookupResult{&none_, false};
  }

 private:
  // cityOnly_ has an empty country on purpose: it drives the location text that must come out as
  // "Busan", without a comma.
  iploc::Location seoul_{"KR", "Seoul"}, cityOnly_{"", "Busan"}, none_;
};

Fields Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Drives the service through HTTP calls and checks the outcome in the answers and with SQL on the
// same database. Time is the test clock, which stands still unless a test advances it, so expiries
// and rate windows can be hit to the microsecond.
class CLIServiceTest : public FlowServiceTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip inside the base SetUp returns from that function alone, so it has
    // to be tested here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The users differ where the mail tests need it: u_1 reads "en", u_2 "ko", and u_3 has no
    // address and so can receive no mail.
    Sql("INSERT INTO users (id, email, email_verified, locale) VALUES "
        "('u_1', 'a@example.com', true, 'en'), ('u_2', 'b@example.com', true, 'ko'), "
        "('u_3', '', true, 'ko')");
    Sql("INSERT INTO identities (id, user_id, provider, subject, email) VALUES "
        "('idn_1', 'u_1', 'github', 's1', 'a@example.com')");
    // Each workspace has one member, so u_1 asking for w_2 is the standard "not a member" case.
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'Personal'), ('w_2', 'Other')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1'), "
        "('w_2', 'u_2')");
    // Starts without limits: many tests poll one request repeatedly at the same clock instant,
    // which the 3 second poll limit would refuse. Tests of the limits call Start again with a
    // manager.
    ASSERT_THAT(Start(/*with_manager=*/false), IsOk());
  }

  // Builds the service (with a rate limiter or none) and serves it.
  Status Start(bool with_manager) {
    // Stops the running server before its service, outbox and manager are replaced, since a test
    // may call Start a second time.
    server_.reset();
    if (with_manager) {
      // The manager counts on the test clock, so a rate window ends when a test advances the clock
      // and not as real time passes.
      BRIMOTH_ASSIGN_OR_RETURN(
          manager_, ratelimit::NewManager(&clock_, {}, 0, ratelimit::CapacityStrategy{}));
    } else {
      manager_.reset();
    }
    // A new outbox with every start, so the recorded mails belong to the current service.
    outbox_ = std::make_shared<recordingOutbox>();
    // The two slashes added to the console address check that all trailing ones are removed: the
    // sign-in test expects ".com/cli-auth" with a single slash.
    auto svc = Service::New({.Repository = NewStoreRepository(store()),
                             .Auth = std::make_shared<fakeAuth>(store()),
                             .Outbox = outbox_,
                             .Locator = std::make_shared<fixedLocator>(),
                             .RateLimiter = manager_,
                             .PublicConsole = std::string(kConsole) + "//",
                             .Clock = &clock_});
    BRIMOTH_ASSIGN_OR_RETURN(svc_, std::move(svc));
    // Serves Handler() and not bare routes, so every request of these tests passes the bearer gate
    // first.
    Serve(svc_->Handler());
    return Ok();
  }

  // What a client keeps from the authorize answer: id and secret are needed to poll, the code is
  // what the user looks up in the console.
  struct Started {
    std::string id, secret, code;
  };
  Started Authorize(std::string_view body = R"({"os":"linux","hostname":"devbox"})",
                    const Fields& headers = {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}) {
    Response r = Do("POST", "/api/v1/cli/authorize", headers, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = Obj(r);
    return {S(o, "cli_req_id"), S(o, "poll_secret"), S(o, "user_code")};
  }
  // The id and the secret go in the body. Limiter tests add the id to the path's query as well,
  // because the limiter may take its key from there.
  Response Poll(const Started& s, std::string_view path = "/api/v1/cli/poll") {
    return Do("POST", path, {},
              R"({"cli_req_id":")" + s.id + R"(","poll_secret":")" + s.secret + R"("})");
  }
  // Session(user) supplies the console's Origin along with the user, both of which an approval
  // requires.
  Response Approve(const Started& s, std::string user = "u_1") {
    return Do("POST", "/api/v1/cli/" + s.id + "/approve", Session(std::move(user)));
  }
  // Runs the whole sign-in: authorize, approve, then the one poll that receives the token. None of
  // these calls carries a bearer token, so they do not use up the token's own request limit.
  std::string IssueToken(std::string user = "u_1") {
    Started s = Authorize();
    EXPECT_EQ(Approve(s, std::move(user)).status, 200);
    Response r = Poll(s);
    return S(Obj(r), "token");
  }

  std::shared_ptr<ratelimit::Manager> manager_;
  std::shared_ptr<recordingOutbox> outbox_;
  std::shared_ptr<Service> svc_;
};

// The complete life of one token: request, lookup, approval, collection, mail, reads with the
// token and logout. Bare and "/api/v1" paths are mixed on purpose, as both must reach the same
// state.
TEST_F(CLIServiceTest, SignInFlowOverSockets) {
  // "OS" in capitals and the unknown key "x" are deliberate: keys match without regard to case, as
  // "linux" is stored below, and unknown ones are ignored.
  Response a = Do("POST", "/cli/authorize", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
                  R"({"OS":"linux","hostname":"devbox","cli_version":"1.4.0","x":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.headers.Has("Cache-Control"));
  auto ao = Obj(a);
  const std::string id = S(ao, "cli_req_id"), secret = S(ao, "poll_secret"),
                    code = S(ao, "user_code");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(secret.size(), 43u);
  // Compares the raw text, not parsed JSON, so the key order and the single line end are fixed
  // too. expires_in is the 600 seconds by which the expiry tests advance the clock.
  EXPECT_EQ(a.body, R"({"cli_req_id":")" + id +
                        R"(","expires_in":600,"interval":3,"poll_secret":")" + secret +
                        R"(","user_code":")" + code +
                        R"(","verify_url":"https://console.example.com/cli-auth",)" +
                        R"("verify_url_complete":"https://console.example.com/cli-auth?code=)" +
                        code + "\"}\n");
  // Only the hash of the secret is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE poll_secret_hash = '\\x" +
                  enc::Hex(crypto::Sha256(secret)) + "'"),
            1);
  Started s{id, secret, code};
  EXPECT_EQ(S(Obj(Poll(s, "/cli/poll")), "status"), "pending");

  // The console types the code in lower case with blanks.
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  // A "+" in a query stands for a blank, and the dash at index 4 is replaced by one: "ABCD-EFGH"
  // is sent as "++abcd+efgh+" and arrives as "  abcd efgh ". The lookup must normalise case,
  // blanks and the missing dash.
  typed = "++" + typed.substr(0, 4) + "+" + typed.substr(5) + "+";
  Response l = Do("GET", "/api/v1/cli/lookup?code=" + typed);
  ASSERT_EQ(l.status, 200) << l.body;
  auto lo = Obj(l);
  EXPECT_EQ(S(lo, "cli_req_id"), id);
  EXPECT_EQ(S(lo, "client_ip"), "203.0.113.7");
  EXPECT_EQ(S(lo, "location"), "Seoul, KR");
  EXPECT_EQ(S(lo, "hostname"), "devbox");
  EXPECT_EQ(S(lo, "os"), "linux");
  EXPECT_EQ(S(lo, "cli_version"), "1.4.0");
  // The lookup answer leaves out the request's state and does not repeat the code.
  EXPECT_FALSE(lo.contains("status"));
  EXPECT_FALSE(lo.contains("user_code"));

  ASSERT_EQ(Approve(s).status, 200);
  Response p = Poll(s);
  ASSERT_EQ(p.status, 200) << p.body;
  auto po = Obj(p);
  EXPECT_EQ(S(po, "status"), "approved");
  const std::string token = S(po, "token");
  // 54 characters include the prefix checked next.
  ASSERT_EQ(token.size(), 54u);
  EXPECT_TRUE(token.starts_with(usercode::TokenPrefix));
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "expired");  // once only
  // The token row takes its os and hostname from the sign-in request, and it is found by the hash
  // of the token the client received.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens WHERE user_id = 'u_1' AND scope = 'read' AND "
                  "os = 'linux' AND hostname = 'devbox' AND token_hash = '\\x" +
                  enc::Hex(crypto::Sha256(token)) + "'"),
            1);

  {
    std::lock_guard lk(outbox_->mu);
    // Two polls came after the approval, but the second got no token and so must not announce one.
    ASSERT_EQ(outbox_->mails.size(), 1u);
    const OutboxMail& m = outbox_->mails[0];
    EXPECT_EQ(m.ToEmail, "a@example.com");
    EXPECT_EQ(m.Template, "cli_token_created");
    EXPECT_EQ(m.Locale, "en");  // the stored locale, not the session's empty one
    // The time is the clock's, cut to whole seconds, in UTC. The literal's last piece uses the
    // R"x( delimiter because the text contains )" after "linux", which would end a plain raw
    // string early.
    EXPECT_EQ(m.Params, R"({"client_ip":"203.0.113.7","location":"Seoul, KR","occurred_at":")" +
                            fmt::format("{:%Y-%m-%d %H:%M:%S}",
                                        std::chrono::floor<std::chrono::seconds>(clock_.Now())) +
                            R"x( UTC","target_name":"devbox (linux)"})x");
  }

  // The trailing slash is accepted here because the gate itself answers this path for a bearer
  // token, before the router matches anything.
  Response me = Do("GET", "/api/v1/me/", Bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  // The user's fields appear twice, at the top level and under "user", and the keys are not in
  // alphabetical order; the text comparison holds clients' view of both.
  EXPECT_EQ(me.body,
            R"({"id":"u_1","email":"a@example.com","display_name":"","locale":"en","user":)"
            R"({"id":"u_1","email":"a@example.com","display_name":"","locale":"en"},)"
            R"("identities":[{"id":"idn_1","provider":"github","email":"a@example.com"}],)"
            R"("workspaces":[{"id":"w_1","name":"Personal","plan":"free","node_count":0,)"
            R"("node_limit":5,"server_count":0,"server_limit":5}]})"
            "\n");
  Response ws = Do("GET", "/workspaces/w_1/", Bearer(token));
  EXPECT_EQ(ws.status, 200) << ws.body;
  EXPECT_EQ(Do("GET", "/workspaces/w_2", Bearer(token)).status, 403);
  Response nodes = Do("GET", "/api/v1/workspaces/w_1/nodes", Bearer(token));
  EXPECT_EQ(nodes.status, 200);
  // No nodes gives an empty array, not null.
  EXPECT_EQ(nodes.body, "[]\n");
  Response v = Do("GET", "/api/v1/version", Bearer(token));
  EXPECT_EQ(v.status, 200);
  const std::string ver = BRIMOTH_VERSION_TEXT;
  // All three versions are the version this binary was built with.
  EXPECT_EQ(v.body,
            R"({"latest":")" + ver + R"(","minimum":")" + ver + R"(","warn":")" + ver + "\"}\n");
  // The reads above stamped the token's last use.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens WHERE last_used_at IS NOT NULL"), 1);

  Response out = Do("POST", "/api/v1/cli/logout", Bearer(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/me", Bearer(token)).status, 401);
  EXPECT_EQ(Do("POST", "/cli/logout", Bearer(token)).status, 200);  // already revoked
}

// What each call answers in each state of a request.
enum class State { kPending, kApproved, kClaimed, kDenied, kExpired };

// Runs one test body per request state. InState reaches each state through the service's own
// calls, not by editing rows, so the rows are those real requests would leave.
class CLIStateTest : public CLIServiceTest, public ::testing::WithParamInterface<State> {
 protected:
  Started InState(State st) {
    Started s = Authorize();
    switch (st) {
      case State::kPending:
        break;
      case State::kApproved:
        EXPECT_EQ(Approve(s).status, 200);
        break;
      // Claimed means approved and then polled once: that poll took the token.
      case State::kClaimed:
        EXPECT_EQ(Approve(s).status, 200);
        EXPECT_EQ(S(Obj(Poll(s)), "status"), "approved");
        break;
      case State::kDenied:
        EXPECT_EQ(Do("POST", "/cli/" + s.id + "/deny", Session("u_1")).status, 200);
        break;
      // Prepared like a pending request; the test moves the clock past the expiry afterwards.
      case State::kExpired:
        break;
    }
    return s;
  }
};

// Checks four calls against each state: the poll by the status in its body, as it answers 200
// throughout, and lookup, approve and deny by their HTTP status.
TEST_P(CLIStateTest, CallsAnswerAsTheTableSays) {
  const State st = GetParam();
  struct Want {
    const char* poll;
    int lookup, approve, deny;
  };
  // A lambda called at once lets the switch initialise a const value; the empty return after the
  // switch is for a value outside the enum.
  const Want want = [&]() -> Want {
    switch (st) {
      case State::kPending:
        return {"pending", 200, 200, 200};
      case State::kApproved:
        // Approving again is a conflict (409), while denying finds no pending row to change and
        // answers 404. The claimed and denied states answer these two calls alike.
        return {"approved", 200, 409, 404};
      case State::kClaimed:
        return {"expired", 200, 409, 404};
      case State::kDenied:
        return {"denied", 200, 409, 404};
      case State::kExpired:
        // An expired request is hidden from lookup and can't be approved, yet a denial still
        // succeeds: the row is still pending in storage and deny does not look at the expiry.
        return {"expired", 404, 400, 200};
    }
    return {};
  }();
  // Each call gets a request of its own in that state.
  auto fresh = [&] {
    Started s = InState(st);
    // At exactly 600 s a request is still open, so one millisecond more is needed to expire it.
    if (st == State::kExpired) clock_.Advance(600s + 1ms);
    return s;
  };
  Started s = fresh();
  // The poll with the right secret changes the state: in the approved case it takes the token, so
  // the wrong secret below meets a request already claimed.
  Response p = Poll(s);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(S(Obj(p), "status"), want.poll);
  // A wrong secret is refused in every state, before the expiry.
  Response bad =
      Do("POST", "/cli/poll", {}, R"({"cli_req_id":")" + s.id + R"(","poll_secret":"x"})");
  EXPECT_EQ(bad.status, 401);

  s = fresh();
  EXPECT_EQ(Do("GET", "/cli/lookup?code=" + s.code).status, want.lookup);
  s = fresh();
  EXPECT_EQ(Approve(s).status, want.approve);
  s = fresh();
  // u_2 denies a request u_2 never saw before: a pending request has no user yet, so the denial is
  // not tied to one.
  EXPECT_EQ(Do("POST", "/cli/" + s.id + "/deny", Session("u_2")).status, want.deny);
}

// A state added to the enum is not tested until it is listed here too.
INSTANTIATE_TEST_SUITE_P(States, CLIStateTest,
                         ::testing::Values(State::kPending, State::kApproved, State::kClaimed,
                                           State::kDenied, State::kExpired));

TEST_F(CLIServiceTest, PollAtTheExpiryInstantIsNotYetExpired) {
  Started s = Authorize();
  // Lands exactly on expires_at, which still counts as open. The next step of one microsecond is
  // the finest PostgreSQL timestamps hold, so the boundary is tested at their full resolution.
  clock_.Advance(600s);
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "pending");
  clock_.Advance(1us);
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "expired");
  Response deleted = Do("POST", "/cli/" + s.id + "/deny", Session("u_1"));
  EXPECT_EQ(deleted.status, 200);  // not yet cleaned up
  // The clean-up deletes the row because its expiry lies before the given time. From then on a
  // poll answers 404, where it said "expired" while the row existed.
  ASSERT_TRUE(svc_->Cleanup(bg_, clock_.Now()));
  EXPECT_EQ(Poll(s).status, 404);
}

// An approval at the last instant before the expiry and a poll, from one barrier: the token is
// issued once, to the poll in the race or to the one after the expiry, and announced once it
// is. A request approved but never claimed announces nothing; it gives its token until
// kCollectAfterExpiry past the expiry, and the clean-up keeps it as long.
TEST_F(CLIServiceTest, AnApprovalAtTheExpiryIsCollectedAfterIt) {
  // Counts under the lock; the outbox is shared by all rounds, so the count grows by one for each
  // token issued.
  auto mails = [&] {
    std::lock_guard lk(outbox_->mu);
    return outbox_->mails.size();
  };
  // Repeated because the threads' order varies from run to run; one round would show just one of
  // the two outcomes.
  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    Started s = Authorize();
    clock_.Advance(600s);  // exactly at expires_at: still open
    std::vector<Response> got(2);
    // Each thread writes its own element of `got`, so the results need no lock, and the clock does
    // not move during the race.
    store::testing::Race(2, [&](int i) { got[i] = i == 0 ? Approve(s) : Poll(s); });
    ASSERT_EQ(got[0].status, 200) << got[0].body;
    const std::string raced = S(Obj(got[1]), "status");
    // The racing poll either came before the approval and saw "pending", or came after it and took
    // the token.
    ASSERT_TRUE(raced == "pending" || raced == "approved") << got[1].body;
    clock_.Advance(1ms);
    Response late = Poll(s);
    // If the race's poll was too early, the token is still waiting and this poll gets it although
    // the request has expired. If the race's poll took it, nothing is left and the answer is
    // "expired".
    EXPECT_EQ(S(Obj(late), "status"), raced == "pending" ? "approved" : "expired") << late.body;
    // Joining on token_id shows that the request points at a token that exists, whichever poll
    // received it.
    EXPECT_EQ(Count("SELECT count(*) FROM cli_requests r JOIN cli_tokens t ON t.id = r.token_id "
                    "WHERE r.id = '" +
                    s.id + "'"),
              1);
    EXPECT_EQ(mails(), static_cast<std::size_t>(round + 1));
  }

  Started unclaimed = Authorize();
  clock_.Advance(600s);
  const std::size_t before = mails();
  ASSERT_EQ(Approve(unclaimed).status, 200);
  // Stops exactly at the end of the collection period. The limit is inclusive for the clean-up, so
  // the row must survive; one microsecond later the poll no longer gives a token and the next
  // clean-up removes the row.
  clock_.Advance(store::kCollectAfterExpiry);
  ASSERT_TRUE(svc_->Cleanup(bg_, clock_.Now()));
  EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE id = '" + unclaimed.id + "'"), 1);
  clock_.Advance(1us);
  EXPECT_EQ(S(Obj(Poll(unclaimed)), "status"), "expired");
  // No token was issued for this request, so the approval alone queued no mail.
  EXPECT_EQ(mails(), before);
  ASSERT_TRUE(svc_->Cleanup(bg_, clock_.Now()));
  EXPECT_EQ(Poll(unclaimed).status, 404);
}

// Storage's guarded claim is what decides between the two polls; the service holds no lock of its
// own.
TEST_F(CLIServiceTest, TwoPollsAtOnceIssueOneToken) {
  Started s = Authorize();
  ASSERT_EQ(Approve(s).status, 200);
  constexpr int kPolls = 2;
  // Both threads wait here until the other has arrived, so the two polls are sent as close
  // together as possible.
  std::barrier start(kPolls);
  std::vector<Response> got(kPolls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPolls; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = Poll(s);
    });
  }
  for (auto& t : threads) t.join();
  int approved = 0, expired = 0;
  std::string token;
  for (const Response& r : got) {
    ASSERT_EQ(r.status, 200) << r.body;
    // Losing the claim is no error for the client: the answer is 200 with status "expired".
    std::string status = S(Obj(r), "status");
    if (status == "approved") {
      ++approved;
      token = S(Obj(r), "token");
    } else if (status == "expired") {
      ++expired;
    }
  }
  EXPECT_EQ(approved, 1);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 1);
  // The token handed to the winner must be the one stored, so it has to work.
  EXPECT_EQ(Do("GET", "/me", Bearer(token)).status, 200);
}

// Two approvals of one request from one barrier: one wins, the other has lost an ordinary race
// and is answered as any approval of a request no longer pending.
TEST_F(CLIServiceTest, TheLoserOfTwoApprovalsGetsAConflict) {
  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    Started s = Authorize();
    std::vector<Response> got(2);
    // Different users approve, so the stored user_id shows later whose approval took effect.
    store::testing::Race(2, [&](int i) { got[i] = Approve(s, i == 0 ? "u_1" : "u_2"); });
    // Either may win, so the statuses are compared as a multiset, without regard to order.
    std::multiset<int> statuses{got[0].status, got[1].status};
    ASSERT_EQ(statuses, (std::multiset<int>{200, 409})) << got[0].body << got[1].body;
    const int winner = got[0].status == 200 ? 0 : 1;
    // With two results, 1 - winner is the loser's index: winner 0 gives 1, winner 1 gives 0.
    EXPECT_EQ(got[1 - winner].body,
              R"({"error":{"args":{},"code":"CONFLICT","msg_key":"errors.conflict"}})"
              "\n");
    // The loser must not have overwritten the winner's user on the row.
    EXPECT_EQ(
        Count("SELECT count(*) FROM cli_requests WHERE id = '" + s.id +
              "' AND status = 'approved' AND user_id = '" + (winner == 0 ? "u_1" : "u_2") + "'"),
        1);
  }
}

// An approval and the approver's deletion from one barrier: the approval commits first (and the
// deletion ends the request), or it is refused as from a signed-out user and the request stays
// pending. Either way no token comes of it after a recovery.
TEST_F(CLIServiceTest, AnApprovalRacingTheApproversDeletionIsOneOrTheOther) {
  store::AuthRepository accounts(store());
  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    Started s = Authorize();
    Response approve;
    // Starts as a failure, so a deletion that never ran can't pass for a successful one.
    Status deleted = Fail(Error::New("not run"));
    store::testing::Race(2, [&](int i) {
      if (i == 0) {
        approve = Approve(s);
      } else {
        deleted = accounts.SoftDeleteAccount(bg_, "u_1", clock_.Now());
      }
    });
    ASSERT_THAT(deleted, IsOk());
    // The approval's answer tells which side committed first. With 200 the deletion came later and
    // found an approved request, which it set to "expired"; with 401 the account was already gone
    // and the row was never touched.
    const std::string status = approve.status == 200 ? "expired" : "pending";
    EXPECT_TRUE(approve.status == 200 || approve.status == 401) << approve.body;
    EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE id = '" + s.id + "' AND status = '" +
                    status + "'"),
              1);
    // Recovery is part of what is tested, and it also makes u_1 live again for the next round.
    ASSERT_TRUE(accounts.RecoverAccount(bg_, "u_1"));
    EXPECT_NE(S(Obj(Poll(s)), "status"), "approved");
    // Counts all tokens in the table, so it covers the earlier rounds as well.
    EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
  }
}

// A request approved before the account's deletion and polled after it gives no token, neither
// while the account is deleted nor once it is recovered.
TEST_F(CLIServiceTest, ARequestApprovedBeforeTheAccountsDeletionGivesNoToken) {
  store::AuthRepository accounts(store());
  Started s = Authorize();
  ASSERT_EQ(Approve(s).status, 200);
  ASSERT_TRUE(accounts.SoftDeleteAccount(bg_, "u_1", clock_.Now()));
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "expired");
  ASSERT_TRUE(accounts.RecoverAccount(bg_, "u_1"));
  // Moves on by one poll interval, far short of the 600 second expiry: the "expired" below comes
  // from the request the deletion ended, not from its age.
  clock_.Advance(3s);
  Response after = Poll(s);
  EXPECT_EQ(S(Obj(after), "status"), "expired") << after.body;
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens"), 0);
  // The account is live again: a request approved now gives its token.
  EXPECT_FALSE(IssueToken().empty());
}

TEST_F(CLIServiceTest, PollLimitIsSharedByTheTwinRoutes) {
  ASSERT_THAT(Start(/*with_manager=*/true), IsOk());
  Started s = Authorize();
  // Uses up the one poll allowed in 3 seconds through the bare route; the same id on the "/api/v1"
  // twin must then find the limit already reached.
  EXPECT_EQ(S(Obj(Poll(s, "/cli/poll?cli_req_id=" + s.id)), "status"), "pending");
  Response second = Poll(s, "/api/v1/cli/poll?cli_req_id=" + s.id);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.headers.Get("Retry-After"), "3");
  // This refusal has its own shape: a lower-case code, and "args" as the last key where the other
  // errors put it first.
  EXPECT_EQ(second.body, R"({"error":{"code":"slow_down","msg_key":"errors.slow_down","args":{}}})"
                         "\n");

  // On the "/api/v1" route the id may come in the body: it keys the limit, and Poll still
  // reads the whole body.
  clock_.Advance(3s);
  Response by_body = Poll(s);
  EXPECT_EQ(by_body.status, 200) << by_body.body;
  EXPECT_EQ(S(Obj(by_body), "status"), "pending");
  clock_.Advance(1s);
  // "id" is not the query key the limiter knows, so it falls back to the body's cli_req_id and
  // finds the poll made 1 second ago: 3 - 1 = 2 seconds remain.
  Response again = Poll(s, "/api/v1/cli/poll?id=" + s.id);
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.headers.Get("Retry-After"), "2");
}

// Goes through the gate path by path. Bearer requests refused by the gate answer 401, while 403
// and 404 for a valid token come from behind it.
TEST_F(CLIServiceTest, BearerGate) {
  ASSERT_THAT(Start(/*with_manager=*/true), IsOk());
  // One node in the user's workspace and one outside it, to tell 403 (exists, not a member) from
  // 404 (no such node).
  Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES "
      "('n_1', 'w_1', 'web', 'mh', '{}'), ('n_2', 'w_2', 'other', 'mh2', '{}')");
  const std::string token = IssueToken();
  ASSERT_FALSE(token.empty());
  // Has the right prefix but no row in storage, unlike "not-our-token" below, which lacks even the
  // prefix.
  const std::string other = std::string(usercode::TokenPrefix) + std::string(43, 'A');  // unknown
  struct Case {
    const char* method;
    std::string target;
    Fields headers;
    int want;
  };
  // Carries no Origin: the read routes accept a web session without one.
  const Fields session = {{"X-Test-Session", "u_1"}};
  Fields basic_with_session = session;
  // A valid session accompanies the foreign scheme, so the 401 shows that the presence of any
  // Authorization header rules out the session fallback.
  basic_with_session.emplace_back("Authorization", "Basic dXNlcjpwdw==");
  Fields lower_with_session = session;
  // The scheme must match in exact case, so "bearer" is not a token to the gate, although the
  // token itself is valid.
  lower_with_session.emplace_back("Authorization", "bearer " + token);
  // The rate limiter is on, and the cases send the same token at one clock instant, so they must
  // stay below 60 requests with it. An unknown workspace answers 403 like a foreign one.
  const Case cases[] = {
      {"GET", "/me", Bearer(token), 200},
      {"GET", "/api/v1/me//", Bearer(token), 200},
      {"GET", "/api/v1/workspaces/w_1", Bearer(token), 200},
      {"GET", "/workspaces/w_1/nodes", Bearer(token), 200},
      {"GET", "/workspaces/w_2/nodes", Bearer(token), 403},
      {"GET", "/workspaces/w_none/nodes", Bearer(token), 403},
      {"GET", "/workspaces/w_1/nodes/", Bearer(token), 404},  // passes the gate, no route
      {"GET", "/workspaces/w_1/x", Bearer(token), 401},
      {"GET", "/workspaces/w_1/trust", Bearer(token), 401},
      {"GET", "/nodes/n_1", Bearer(token), 200},
      {"GET", "/nodes/n_2", Bearer(token), 403},
      {"GET", "/nodes/n_9", Bearer(token), 404},
      {"GET", "/nodes/n_1/x", Bearer(token), 404},
      {"GET", "/version", Bearer(token), 200},
      {"GET", "/me/cli-tokens", Bearer(token), 401},
      {"PATCH", "/nodes/n_1", Bearer(token), 401},
      {"POST", "/cli/authorize", Bearer(token), 401},
      {"GET", "/cli/lookup?code=X", Bearer(token), 401},
      {"GET", "/me", Bearer(other), 401},
      {"GET", "/me", Bearer("not-our-token"), 401},
      // The server trims the blank: "Bearer" is no bearer credential, and "/me" without one is
      // the identity service's, not a route here.
      {"GET", "/me", {{"Authorization", "Bearer "}}, 404},
      {"POST", "/cli/logout", {{"Authorization", "Bearer "}}, 401},
      {"POST", "/cli/logout", Bearer(other), 200},
      // Another scheme is not a web session on the read routes.
      {"GET", "/nodes/n_1", basic_with_session, 401},
      {"GET", "/nodes/n_1", lower_with_session, 401},
      {"GET", "/nodes/n_1", session, 200},
      {"GET", "/me/cli-tokens", session, 200},
      {"GET", "/version", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.want) << r.body;
    // The refusal must be the same text whether the gate or a handler wrote it, and must not be
    // cached.
    if (r.status == 401) {
      EXPECT_EQ(r.body,
                R"({"error":{"args":{},"code":"UNAUTHORIZED","msg_key":"errors.unauthorized"}})"
                "\n");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    }
  }

  // Revoked and expired tokens are refused alike.
  const std::string revoked = IssueToken();
  Sql("UPDATE cli_tokens SET revoked_at = now() WHERE token_hash = '\\x" +
      enc::Hex(crypto::Sha256(revoked)) + "'");
  EXPECT_EQ(Do("GET", "/me", Bearer(revoked)).status, 401);
  const std::string old = IssueToken();
  // One second past the 90 days a token lives, counted from its issue.
  clock_.Advance(std::chrono::hours(24 * 90) + 1s);
  EXPECT_EQ(Do("GET", "/me", Bearer(old)).status, 401);

  // A live token whose account was deleted is refused, its use still stamped.
  const std::string orphan = IssueToken();
  // Changes the users row alone, leaving the token unrevoked and unexpired, so the refusal can
  // come only from the check of its user.
  Sql("UPDATE users SET deleted_at = now() WHERE id = 'u_1'");
  EXPECT_EQ(Do("GET", "/workspaces/w_1/nodes", Bearer(orphan)).status, 401);
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens WHERE last_used_at IS NOT NULL AND "
                  "token_hash = '\\x" +
                  enc::Hex(crypto::Sha256(orphan)) + "'"),
            1);
}

TEST_F(CLIServiceTest, SixtyFirstBearerRequestIsLimitedAndNotStamped) {
  ASSERT_THAT(Start(/*with_manager=*/true), IsOk());
  const std::string token = IssueToken();
  // All 60 fall on one instant, which opens the one-minute window and fills it.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Do("GET", "/version", Bearer(token)).status, 200) << i;
  // Microseconds as a whole number, so that Count can read the time and two stamps can be compared
  // exactly.
  const std::string stamp_sql =
      "SELECT (extract(epoch FROM last_used_at) * 1000000)::bigint FROM cli_tokens";
  const std::int64_t stamped = Count(stamp_sql);
  // Moves 10 of the window's 60 seconds, which leaves the 50 of Retry-After. It also ensures that
  // a stamp written by the refused request would differ from the earlier one.
  clock_.Advance(10s);
  Response limited = Do("GET", "/version", Bearer(token));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "50");
  EXPECT_EQ(S(Obj(limited)["error"].as_object(), "code"), "RATE_LIMITED");
  EXPECT_EQ(Count(stamp_sql), stamped);
  clock_.Advance(50s);  // the window ends: a new one opens
  EXPECT_EQ(Do("GET", "/version", Bearer(token)).status, 200);
  EXPECT_GT(Count(stamp_sql), stamped);
}

// Each console call runs the Origin check first, so a request that fails both is told
// "errors.csrf" and not "errors.unauthorized".
TEST_F(CLIServiceTest, ConsoleCallsCheckTheOriginBeforeTheSession) {
  struct Case {
    const char* name;
    Fields headers;
    int want;
    const char* key;
  };
  // Scheme and host compare without regard to case, but a trailing slash makes a different origin.
  // The case with neither header proves the order of the checks; the last one passes the first
  // check and fails the second.
  const Case cases[] = {
      {"console origin", Session("u_1", {{"Origin", "https://console.example.com"}}), 200, ""},
      {"other case", Session("u_1", {{"Origin", "HTTPS://CONSOLE.example.COM"}}), 200, ""},
      {"trailing slash", Session("u_1", {{"Origin", "https://console.example.com/"}}), 403,
       "errors.csrf"},
      {"no origin, no session", {}, 403, "errors.csrf"},
      {"other origin", Session("u_1", {{"Origin", "https://evil.example.com"}}), 403,
       "errors.csrf"},
      {"origin, no session", kOrigin, 401, "errors.unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request each time, because a successful approval uses one up.
    Started s = Authorize();
    Response r = Do("POST", "/cli/" + s.id + "/approve", c.headers);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want != 200) {
      EXPECT_EQ(S(Obj(r)["error"].as_object(), "msg_key"), c.key);
    }
  }
}

TEST_F(CLIServiceTest, NodesOnlineWindowAndStoredInfo) {
  // Timestamps are built from the test clock, not the database's now(), so that a node's age can
  // be set to the microsecond around the online limit.
  const std::int64_t now_us = UnixMillis(clock_.Now()) * 1000;
  auto at = [&](std::int64_t delta_us) {
    return "to_timestamp(" + std::to_string(now_us + delta_us) + " / 1000000.0)";
  };
  // Ages of exactly 90 s, 90 s and one microsecond, 5 s in the future, and never seen. In info,
  // 9007199254740993 is 2^53 + 1, which a double can't hold, and 1.10 would lose its zero: both
  // show any reparsing of the numbers.
  Sql("INSERT INTO nodes (node_id, workspace_id, name, tags, machine_hash, info, version, "
      "last_seen_at) VALUES "
      "('n_a', 'w_1', 'a-exact', '{x}', 'm', '{\"n\": 9007199254740993, \"d\": 1.10, "
      "\"s\": \"<&>\"}', '1.0', " +
      at(-90'000'000) +
      "), "
      "('n_b', 'w_1', 'b-late', '{}', 'm', '[]', NULL, " +
      at(-90'000'001) +
      "), "
      "('n_c', 'w_1', 'c-future', '{}', 'm', '{}', NULL, " +
      at(5'000'000) +
      "), "
      "('n_d', 'w_1', 'd-never', '{}', 'm', '{}', NULL, NULL)");
  const std::string token = IssueToken();
  Response r = Do("GET", "/workspaces/w_1/nodes", Bearer(token));
  ASSERT_EQ(r.status, 200);
  boost::json::value v = boost::json::parse(r.body);
  ASSERT_EQ(v.as_array().size(), 4u);
  // The list is sorted by name and the names begin with a to d, so the positions match the insert
  // above: exactly 90 s still counts as online, a later microsecond does not, and a future time
  // does.
  const bool want[] = {true, false, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(v.as_array()[i].as_object().at("online").as_bool(), want[i]) << i;
  }
  // info as PostgreSQL renders it, numbers untouched, HTML-safe.
  EXPECT_NE(r.body.find(R"("info":{"d":1.10,"n":9007199254740993,"s":"\u003c\u0026\u003e"})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("last_seen_at":null,"created_at":")"), std::string::npos);

  // The single node has its keys in alphabetical order with created_at first, while the list puts
  // last_seen_at directly before created_at. Both orders are checked on the raw text.
  Response one = Do("GET", "/nodes/n_a", Bearer(token));
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.body.starts_with(R"({"created_at":")")) << one.body;
  EXPECT_NE(one.body.find(R"(","machine_hash":"m","name":"a-exact","node_id":"n_a",)"
                          R"("online":true,"tags":["x"],"version":"1.0","workspace_id":"w_1"})"
                          "\n"),
            std::string::npos)
      << one.body;
}

TEST_F(CLIServiceTest, NodeUpdateBodies) {
  Sql("INSERT INTO nodes (node_id, workspace_id, name, tags, machine_hash, info) VALUES "
      "('n_1', 'w_1', 'web', '{a,b}', 'm', '{}'), ('n_2', 'w_2', 'other', '{}', 'm', '{}')");
  // Sends the console's Origin and u_1's session; without the Origin each body would be refused
  // before it was read.
  auto patch = [&](std::string_view body, std::string node = "n_1") {
    return Do("PATCH", "/api/v1/nodes/" + node, Session("u_1"), body);
  };
  struct Case {
    const char* name;
    std::string body;
    int want;
    const char* name_after;
    const char* tags_after;
  };
  // The cases run in order on one node, so each expectation builds on the changes before it: "db"
  // stays the name from the fourth case on. After a 400 the node must be exactly as before, and
  // text after the first JSON value is ignored.
  const Case cases[] = {
      {"empty body", "", 200, "web", "[\"a\",\"b\"]"},
      {"empty object", "{}", 200, "web", "[\"a\",\"b\"]"},
      {"empty name keeps", R"({"name":""})", 200, "web", "[\"a\",\"b\"]"},
      {"null tags keep", R"({"Name":"db","tags":null})", 200, "db", "[\"a\",\"b\"]"},
      {"empty tags clear", R"({"tags":[]})", 200, "db", "[]"},
      {"tags set", R"({"tags":["x","y"]} trailing)", 200, "db", "[\"x\",\"y\"]"},
      {"NUL in name", R"({"name":"a\u0000b"})", 400, "db", "[\"x\",\"y\"]"},
      {"NUL in a tag", R"({"tags":["a\u0000"]})", 400, "db", "[\"x\",\"y\"]"},
      {"tag not text", R"({"tags":[1]})", 400, "db", "[\"x\",\"y\"]"},
      {"name not text", R"({"name":5})", 400, "db", "[\"x\",\"y\"]"},
      {"broken", R"({"name":)", 400, "db", "[\"x\",\"y\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = patch(c.body);
    EXPECT_EQ(r.status, c.want) << r.body;
    Response now = Do("GET", "/nodes/n_1", {{"X-Test-Session", "u_1"}});
    auto o = Obj(now);
    EXPECT_EQ(S(o, "name"), c.name_after);
    EXPECT_EQ(boost::json::serialize(o["tags"]), c.tags_after);
  }
  // Even a body that changes nothing needs membership.
  EXPECT_EQ(patch("{}", "n_2").status, 403);
  EXPECT_EQ(patch("{}", "n_9").status, 404);
  // A body is read through its first 1 MiB: a first value cut there is refused, one that ends
  // within it is read, whatever follows; a value ending one byte past the limit is cut.
  std::string huge = R"({"name":"big","x":")" + std::string(1 << 20, 'a') + "\"}";
  // The unknown key "x" would be ignored if the body were read in full, so the refusal comes from
  // the cut.
  EXPECT_EQ(patch(huge).status, 400);
  EXPECT_EQ(Do("POST", "/cli/authorize", {}, huge).status, 400);
  // The text around the filler is 7 + 2 = 9 bytes, so 2^20 - 8 + 9 = 2^20 + 1: just the closing
  // brace falls outside the limit.
  std::string one_over = R"({"os":")" + std::string((1 << 20) - 8, 'a') + "\"}";
  ASSERT_EQ(one_over.size(), (1u << 20) + 1);
  EXPECT_EQ(Do("POST", "/cli/authorize", {}, one_over).status, 400);
  // The object ends early and 2 MiB of blanks follow, so the cut hits nothing that matters.
  std::string padded = R"({"name":"padded"})" + std::string(2 << 20, ' ');
  EXPECT_EQ(patch(padded).status, 200);
  auto after = Obj(Do("GET", "/nodes/n_1", {{"X-Test-Session", "u_1"}}));
  EXPECT_EQ(S(after, "name"), "padded");
  EXPECT_EQ(
      Do("POST", "/cli/authorize", {}, R"({"os":"linux"})" + std::string(2 << 20, 'x')).status,
      200);
}

// Covers what authorize accepts and stores, then the refusals of incomplete polls and lookups.
TEST_F(CLIServiceTest, SignInBodiesAndAddresses) {
  struct Case {
    const char* name;
    std::string body;
    Fields headers;
    int want;
    const char* ip;  // stored client_ip, "" for none
  };
  // Without a forwarding header the peer's loopback address is stored. A forwarded first item that
  // is blank, has a port or has a zone stores no address at all: there is no fallback to the next
  // item or to the peer. The texts may have up to 255 bytes each, so 255 passes and 256 is
  // refused.
  const Case cases[] = {
      {"empty body", "", {}, 200, "127.0.0.1"},
      {"null", "null", {{"X-Real-IP", "198.51.100.1"}}, 200, "198.51.100.1"},
      {"blank first item", "{}", {{"X-Forwarded-For", " , 10.0.0.1"}}, 200, ""},
      {"item with port", "{}", {{"X-Forwarded-For", "203.0.113.7:80"}}, 200, ""},
      {"zoned", "{}", {{"X-Forwarded-For", "fe80::1%eth0"}}, 200, ""},
      {"os not text", R"({"os":1})", {}, 400, ""},
      {"NUL in hostname", R"({"hostname":"a\u0000"})", {}, 400, ""},
      // The approver reads all three.
      {"override in os", R"({"os":"linux\u202E"})", {}, 400, ""},
      {"direction mark in version", R"({"cli_version":"1.4\u200F"})", {}, 400, ""},
      {"64 KiB os", R"({"os":")" + std::string(64 * 1024, 'o') + R"("})", {}, 400, ""},
      {"256-byte version", R"({"cli_version":")" + std::string(256, '1') + R"("})", {}, 400, ""},
      {"255 bytes each",
       R"({"os":")" + std::string(255, 'o') + R"(","hostname":")" + std::string(255, 'h') +
           R"(","cli_version":")" + std::string(255, '1') + R"("})",
       {},
       200,
       "127.0.0.1"},
      {"broken", "{", {}, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Do("POST", "/cli/authorize", c.headers, c.body);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (r.status != 200) continue;
    const std::string id = S(Obj(r), "cli_req_id");
    // An empty `ip` switches the condition to IS NULL, since no comparison with "=" matches a null
    // column.
    EXPECT_EQ(Count("SELECT count(*) FROM cli_requests WHERE id = '" + id + "' AND " +
                    (c.ip[0] ? "client_ip = '" + std::string(c.ip) + "'" : "client_ip IS NULL")),
              1);
  }
  Started s = Authorize("{}", {{"X-Real-IP", "198.51.100.1"}});
  auto lo = Obj(Do("GET", "/cli/lookup?code=" + s.code));
  EXPECT_EQ(S(lo, "location"), "Busan");  // a city without a country
  // An os that was never sent is stored as null but answered as an empty string.
  EXPECT_EQ(S(lo, "os"), "");
  // Either field missing is a bad request, told apart from a complete poll for an unknown id,
  // which answers 404.
  for (const char* body : {"", "{}", R"({"cli_req_id":"x"})", R"({"poll_secret":"y"})"}) {
    EXPECT_EQ(Do("POST", "/cli/poll", {}, body).status, 400) << body;
  }
  EXPECT_EQ(Do("POST", "/cli/poll", {}, R"({"cli_req_id":"cli_req_x","poll_secret":"y"})").status,
            404);
  EXPECT_EQ(Do("GET", "/cli/lookup").status, 400);
  EXPECT_EQ(Do("GET", "/cli/lookup?code=ZZZZ-ZZZZ").status, 404);
}

TEST_F(CLIServiceTest, TokenWithoutMailAndTheMailTargetName) {
  Started quiet = Authorize("{}");
  // The missing address costs only the mail: the token is still issued.
  ASSERT_EQ(Approve(quiet, "u_3").status, 200);  // u_3 has no e-mail
  EXPECT_EQ(S(Obj(Poll(quiet)), "status"), "approved");
  // With neither os nor hostname sent, the mail has nothing to name the machine by and says "PC".
  Started pc = Authorize("{}");
  ASSERT_EQ(Approve(pc, "u_2").status, 200);
  EXPECT_EQ(S(Obj(Poll(pc)), "status"), "approved");
  std::lock_guard lk(outbox_->mu);
  // Two tokens were issued but one mail is expected, and it must be u_2's.
  ASSERT_EQ(outbox_->mails.size(), 1u);
  EXPECT_EQ(outbox_->mails[0].ToEmail, "b@example.com");
  EXPECT_EQ(outbox_->mails[0].Locale, "ko");
  EXPECT_NE(outbox_->mails[0].Params.find(R"("target_name":"PC")"), std::string::npos);
}

TEST_F(CLIServiceTest, ConsoleTokenListAndRevocation) {
  const std::string t1 = IssueToken();
  const std::string t2 = IssueToken();
  const Fields session = {{"X-Test-Session", "u_1"}};
  Response list = Do("GET", "/api/v1/me/cli-tokens", session);
  ASSERT_EQ(list.status, 200);
  boost::json::value v = boost::json::parse(list.body);
  ASSERT_EQ(v.as_array().size(), 2u);
  // Either token serves here, as both were issued the same way and neither is revoked.
  const auto& first = v.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  // Neither the token nor its hash is listed, and "revoked_at" is absent while the token is
  // unrevoked, which the count below relies on.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "os", "hostname", "created_at", "expires_at",
                                            "last_used_at"}));
  const std::string id = S(first, "id");
  // Another user's token is answered as not found, and the next call shows that the attempt left
  // it unrevoked.
  EXPECT_EQ(Do("DELETE", "/me/cli-tokens/" + id, Session("u_2")).status, 404);
  EXPECT_EQ(Do("DELETE", "/me/cli-tokens/" + id, Session("u_1")).status, 200);
  // Revoking twice is a 404, unlike a logout with a revoked token, which still answers 200.
  EXPECT_EQ(Do("DELETE", "/me/cli-tokens/" + id, Session("u_1")).status, 404);
  v = boost::json::parse(Do("GET", "/me/cli-tokens", session).body);
  int revoked = 0;
  // Adds 1 for each item with the key: the revoked token stays in the list, marked by its
  // "revoked_at".
  for (const auto& item : v.as_array()) revoked += item.as_object().contains("revoked_at");
  EXPECT_EQ(revoked, 1);
  EXPECT_EQ(Do("GET", "/me/cli-tokens", {}).status, 401);
}

}  // namespace
}  // namespace brimoth::cliauth
