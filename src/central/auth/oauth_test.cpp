// Provider sign-in over real sockets: the service on the project's HTTP server with a real
// database, the OpenID provider process for Google, the GitHub stand-in, and the outbound client
// as the browser.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "src/base/ip.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/signin.hpp"
#include "src/central/auth/testing/approval.hpp"
#include "src/central/auth/testing/github_fake.hpp"
#include "src/central/auth/testing/oidc_provider.hpp"
#include "src/central/auth/testing/service_fixture.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/cookie.hpp"
#include "src/net/http_client.hpp"
#include "src/net/query.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::kConsole;
using testing::kKey;
constexpr std::string_view kGoogleID = "google-client";
// The reserved characters make the escaping of the token request's form body matter: sent raw, the
// "&" would end the value early and the "+" would be read back as a space, so the provider would
// see another secret.
constexpr std::string_view kGoogleSecret = "g-secret+/=&";
constexpr std::string_view kGitHubID = "github-client";
constexpr std::string_view kGitHubSecret = "gh-secret+/=&";

// The exact bytes of an error answer, member order included, as the tests compare whole bodies.
// Doubled braces are literal ones in fmt, so "oauth" gives
// {"error":{"code":"oauth","msg_key":"auth.oauth","args":{}}}.
std::string ErrorBody(std::string_view code) {
  return fmt::format(R"({{"error":{{"code":"{}","msg_key":"auth.{}","args":{{}}}}}})", code, code);
}

// The value a Set-Cookie line of the answer gives `name`; nullopt when the answer sets none.
std::optional<std::string> SetCookie(const net::ClientResponse& a, std::string_view name) {
  // The first matching line wins. A callback that both clears and sets one cookie sends two lines
  // for it, and this returns the value of the first, so such an answer has to be read line by
  // line.
  for (std::string_view line : a.headers.Values("Set-Cookie")) {
    // The "=" belongs to the match, so a cookie whose name merely begins with `name` is passed
    // over.
    if (line.starts_with(std::string(name) + "=")) {
      line.remove_prefix(name.size() + 1);
      // A cleared cookie gives an empty string here, not nullopt. Tests rely on the difference:
      // comparing with "" asserts that the answer cleared the cookie, while has_value() being
      // false asserts that it left the cookie alone. A line without attributes has no ";" and is
      // taken whole.
      return std::string(line.substr(0, line.find(';')));
    }
  }
  return std::nullopt;
}
// The whole line with its attributes, for tests that check Path, Max-Age and the like; empty when
// the answer does not set the cookie.
std::string SetCookieLine(const net::ClientResponse& a, std::string_view name) {
  for (std::string_view line : a.headers.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return std::string(line);
  }
  return "";
}

// The query of an absolute URL.
std::string QueryOf(std::string_view url) {
  const std::size_t q = url.find('?');
  // Cuts at the first "?", so a later one stays inside the query. The values are still escaped;
  // net::QueryValue is what reads them.
  return q == std::string_view::npos ? "" : std::string(url.substr(q + 1));
}

// One sign-in from start to callback, as a browser runs it.
struct Flow {
  // The answer of the start route, kept so that a test can check its status after the flow has
  // gone on to the provider.
  net::ClientResponse start;
  // Value of the binding cookie, empty when the start set none. The callback has to present it
  // together with the state, or the attempt is not found.
  std::string binding;
  std::string callbackQuery;  // what the provider sent the browser back with
};

// Fixture that plays the browser by hand: cookies are passed explicitly and redirects are read
// from Location, not followed. A test calls Serve itself, because the attempt cap and the set of
// providers are fixed at that point; a test that wants Google must call StartGoogle before it.
class SignInTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion leaves just the function it is in, so a failure in the base SetUp has to
    // be looked for here before its store is used.
    if (HasFatalFailure()) return;
    auto client = net::NewHttpClient();
    ASSERT_THAT(client, IsOk());
    browser_ = *client;
    auto gh = testing::GitHubFake::Start(std::string(kGitHubID), std::string(kGitHubSecret));
    ASSERT_THAT(gh, IsOk());
    github_ = std::move(*gh);
    // Built on the base fixture's store and shared with the service, so a test can change accounts
    // directly, for example to date a deletion, and the service sees it on the next request.
    repo_ = std::make_shared<store::AuthRepository>(store());
    // Tokens of the provider process carry real times, so the service clock starts at the
    // real time and moves only when a test moves it.
    clock_ = std::make_unique<ManualClock>(SystemClock().Now());
  }

  void TearDown() override {
    // The server goes before the base fixture is torn down, because its handlers work through
    // repo_ on the store that the base fixture provides.
    server_.reset();
    StoreTest::TearDown();
  }

  // Starts the OpenID provider process; callers skip first when it cannot run here.
  Status StartGoogle() {
    // Setting google_ is also what makes a later Serve configure Google. Called after Serve, this
    // would start the provider process but leave the service without it.
    BRIMOTH_ASSIGN_OR_RETURN(google_, testing::OIDCProvider::Start(kGoogleID, kGoogleSecret));
    return Ok();
  }

  // Builds the service and starts its server. A max_attempts of 0 leaves the service's own cap on
  // pending attempts, which AFullTableStillLetsAFreshClientSignIn takes to be 1,000; small caps
  // let other tests fill the table with a few starts.
  void Serve(int max_attempts = 0) {
    Config c;
    c.Repository = repo_;
    // A raw pointer: the service reads the time through the fixture's clock, so advancing clock_
    // moves attempt expiry, bucket refill and the deletion grace together without any waiting.
    c.Clock = clock_.get();
    c.PublicConsole = kConsole;
    c.SessionKey = secret::Secret(kKey);
    c.MaxAttempts = max_attempts;
    Provider gh;
    gh.ClientID = kGitHubID;
    gh.ClientSecret = secret::Secret(std::string(kGitHubSecret));
    gh.AuthURL = github_->AuthURL();
    gh.TokenURL = github_->TokenURL();
    gh.UserURL = github_->UserURL();
    gh.EmailsURL = github_->EmailsURL();
    c.Providers["github"] = gh;
    // Without a started provider process "google" stays out of the map, and both of its sign-in
    // routes answer 404. Some tests depend on that.
    if (google_) {
      Provider g;
      g.ClientID = kGoogleID;
      g.ClientSecret = secret::Secret(std::string(kGoogleSecret));
      g.AuthURL = google_->AuthURL();
      g.TokenURL = google_->TokenURL();
      g.Issuer = google_->Issuer();
      g.JWKSURL = google_->JWKSURL();
      c.Providers["google"] = g;
    }
    // It shares GitHub's settings, so nothing but its name sets it apart. The start route refuses
    // it by name with 404, while the callback route just looks it up in the map and goes on to the
    // attempt check, which answers 400.
    c.Providers["other"] = gh;  // configured, but not a sign-in provider
    auto a = New(std::move(c));
    ASSERT_THAT(a, IsOk());
    auth_ = *a;
    net::ServerOptions o;
    // The browser stands for many clients behind a proxy on loopback.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto proxy, ParsePrefix("127.0.0.1/32"));
    // The middleware has to wrap the handler for the X-Forwarded-For that Get sends to count. The
    // client key derived from it selects the start bucket and is stored as the address of the
    // attempt, which the cap uses to find the fullest client.
    o.handler = api::ClientAddressMiddleware(api::TrustedProxies({proxy}))(auth_->Handler());
    server_ = std::make_unique<net::testing::TestServer>(std::move(o));
    // Where requests really go. The service builds its own links from kConsole, which differs from
    // this address, so tests move a provider's callback query over to base_.
    base_ = server_->URL();
  }

  // `from`: the client address the proxy forwards for, none when empty.
  net::ClientResponse Get(std::string_view url, std::string_view cookie = {},
                          std::string_view from = {}) {
    // A failed request is recorded as a test failure and an empty answer returned, so the caller
    // goes on to its own checks instead of dereferencing an error. Empty cookie and from leave
    // their headers out altogether.
    net::ClientRequest req;
    req.url = std::string(url);
    if (!cookie.empty()) req.headers.Set("Cookie", std::string(cookie));
    if (!from.empty()) req.headers.Set("X-Forwarded-For", std::string(from));
    auto a = browser_->Do(Context::Background(), req);
    EXPECT_THAT(a, IsOk()) << url;
    return a ? *a : net::ClientResponse{};
  }

  net::ClientResponse Start(std::string_view provider, std::string_view next = {},
                            std::string_view from = {}) {
    std::string url = base_ + "/api/v1/auth/" + std::string(provider) + "/start";
    // The value goes in as given, so callers escape what needs it: "%2F%2Fevil" reaches the
    // service as "//evil". An unescaped "&" would end the value.
    if (!next.empty()) url += "?next=" + std::string(next);
    return Get(url, {}, from);
  }

  // Start, then the provider's authorization page; `tamper` may change the authorization URL
  // first (a changed PKCE challenge stands for a wrong verifier).
  Flow Begin(std::string_view provider, std::string_view next = {},
             const std::function<std::string(std::string)>& tamper = {},
             std::string_view from = {}) {
    // Runs start and provider page but stops short of the callback, so that a test can first
    // change the clock, the cookie or the query. The state travels in callbackQuery and the
    // binding in the cookie, as the callback needs both. Failed checks here are not fatal, and the
    // flow is returned as far as it got.
    Flow f;
    f.start = Start(provider, next, from);
    EXPECT_EQ(f.start.status, 302) << f.start.body;
    f.binding = SetCookie(f.start, kBindingCookie).value_or("");
    std::string authorize(f.start.headers.Get("Location"));
    if (tamper) authorize = tamper(authorize);
    // The provider answers with a redirect at once, without a login form. The binding cookie is
    // not sent here, since it belongs to the console and not to the provider.
    net::ClientResponse page = Get(authorize);
    EXPECT_EQ(page.status, 302) << page.body;
    std::string back(page.headers.Get("Location"));
    // The address names the console, which the test cannot reach by that name. It is checked for
    // shape, and then just its query is kept for Callback to send to base_.
    EXPECT_THAT(back,
                StartsWith(kConsole + "/api/v1/auth/" + std::string(provider) + "/callback?"));
    f.callbackQuery = QueryOf(back);
    return f;
  }

  net::ClientResponse Callback(std::string_view provider, std::string_view query,
                               std::string_view binding) {
    // An empty binding sends no Cookie header at all, which takes the callback's missing-cookie
    // path and not the one for a binding that does not match.
    return Get(
        base_ + "/api/v1/auth/" + std::string(provider) + "/callback?" + std::string(query),
        binding.empty() ? std::string() : std::string(kBindingCookie) + "=" + std::string(binding));
  }

  net::ClientResponse Finish(std::string_view provider, const Flow& f) {
    return Callback(provider, f.callbackQuery, f.binding);
  }

  // GET /me with the session the answer opened.
  boost::json::value Me(const net::ClientResponse& signed_in) {
    // Reading the account back through the session proves that the cookie works, not merely that
    // one was set.
    auto session = SetCookie(signed_in, kSessionCookie);
    EXPECT_TRUE(session.has_value());
    net::ClientResponse me =
        Get(base_ + "/api/v1/me", std::string(kSessionCookie) + "=" + session.value_or(""));
    EXPECT_EQ(me.status, 200) << me.body;
    boost::json::error_code ec;
    // With an error code parse does not throw: an unreadable body gives a null value, which
    // ExpectOneIdentityAndPersonal then refuses at its is_object check.
    return boost::json::parse(me.body, ec);
  }

  // Counts rows without looking at deleted_at, so an account in or past its grace period still
  // counts.
  std::int64_t Users() { return Count("SELECT count(*) FROM users"); }

  std::shared_ptr<net::HttpClient> browser_;
  std::unique_ptr<testing::GitHubFake> github_;
  std::unique_ptr<testing::OIDCProvider> google_;
  std::shared_ptr<store::AuthRepository> repo_;
  // Declared before auth_, which keeps a raw pointer to it: members are destroyed in reverse
  // order, so the clock outlives the fixture's hold on the service.
  std::unique_ptr<ManualClock> clock_;
  std::shared_ptr<Auth> auth_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::string base_;
};

// A string without its quotes, anything else as JSON text. A null thus reads "null" and fails a
// comparison visibly instead of throwing.
std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// One identity and one workspace are what a first sign-in leaves, and a repeated one must not add
// to them. The assertions end just this helper, so the calling test runs on after a failure.
void ExpectOneIdentityAndPersonal(const boost::json::value& me, std::string_view email,
                                  std::string_view provider) {
  ASSERT_TRUE(me.is_object()) << me;
  const auto& o = me.as_object();
  EXPECT_EQ(Text(o.at("email")), email);
  ASSERT_EQ(o.at("identities").as_array().size(), 1u) << me;
  EXPECT_EQ(Text(o.at("identities").as_array()[0].at("provider")), provider);
  ASSERT_EQ(o.at("workspaces").as_array().size(), 1u) << me;
  EXPECT_EQ(Text(o.at("workspaces").as_array()[0].at("name")), "Personal");
}

TEST_F(SignInTest, GoogleTokensAgainstTheRealProvider) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  // The service checks tokens against its own clock, so an expiry of now - 60 lies a minute in the
  // past for it, however long the test takes to get there.
  const std::int64_t now = UnixSeconds(clock_->Now());
  // Changes the first character of the challenge into another of the same alphabet: "A" becomes
  // "B", anything else "A". The provider then holds a well-formed challenge that the attempt's
  // real verifier does not match. The search includes "=", so code_challenge_method is not hit.
  auto wrong_challenge = [](std::string url) {
    const std::size_t at = url.find("code_challenge=") + std::string_view("code_challenge=").size();
    url[at] = url[at] == 'A' ? 'B' : 'A';
    return url;
  };
  struct Case {
    std::string name;
    std::string peer_case;  // what the provider does with its ID token
    int status;
    std::string code;  // error code, or "" for a sign-in
    std::function<std::string(std::string)> tamper = {};
  };
  // Members without the surrounding braces, so each case can paste them into its own object and
  // add or replace one claim after them.
  const std::string claims = R"("sub":"g-1","email":"ada@example.com","email_verified":true)";
  // An answer of 400 means the exchange failed, 403 that the token verified but gives no verified
  // e-mail. That is why a false email_verified ends in 403, while one sent as a text ends in 400:
  // the latter is a malformed token.
  const Case cases[] = {
      // Refusals first: none of them may leave an account behind.
      {"wrong issuer", fmt::format(R"({{"claims":{{{},"iss":"https://elsewhere.test"}}}})", claims),
       400, "oauth"},
      {"wrong audience", fmt::format(R"({{"claims":{{{},"aud":"another-client"}}}})", claims), 400,
       "oauth"},
      {"expired", fmt::format(R"({{"claims":{{{},"exp":{}}}}})", claims, now - 60), 400, "oauth"},
      {"wrong nonce", fmt::format(R"({{"claims":{{{},"nonce":"not-the-state"}}}})", claims), 400,
       "oauth"},
      {"no nonce", fmt::format(R"({{"claims":{{{},"nonce":null}}}})", claims), 400, "oauth"},
      {"alg none", fmt::format(R"({{"claims":{{{}}},"forge":"none"}})", claims), 400, "oauth"},
      {"alg HS256", fmt::format(R"({{"claims":{{{}}},"forge":"hs256"}})", claims), 400, "oauth"},
      {"right kid, other key", fmt::format(R"({{"claims":{{{}}},"forge":"other-key"}})", claims),
       400, "oauth"},
      {"unknown kid", fmt::format(R"({{"claims":{{{}}},"forge":"unknown-kid"}})", claims), 400,
       "oauth"},
      {"no ID token", fmt::format(R"({{"claims":{{{}}},"no_id_token":true}})", claims), 400,
       "oauth"},
      {"email not verified",
       R"({"claims":{"sub":"g-1","email":"ada@example.com","email_verified":false}})", 403,
       "verified_email"},
      {"email_verified a text",
       R"({"claims":{"sub":"g-1","email":"ada@example.com","email_verified":"true"}})", 400,
       "oauth"},
      {"no e-mail", R"({"claims":{"sub":"g-1","email":null,"email_verified":true}})", 403,
       "verified_email"},
      {"wrong verifier", fmt::format(R"({{"claims":{{{}}}}})", claims), 400, "oauth",
       wrong_challenge},
      {"good", fmt::format(R"({{"claims":{{{}}}}})", claims), 302, ""},
  };
  // Each case is a complete sign-in from one client with the clock at rest. The fifteen starts fit
  // into its bucket of thirty; a table grown beyond that would meet 429 instead of the expected
  // answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(google_->SetCase(c.peer_case));
    Flow f = Begin("google", "/nodes?tab=1", c.tamper);
    net::ClientResponse got = Finish("google", f);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Past the attempt lookup every answer clears the binding.
    EXPECT_EQ(SetCookie(got, kBindingCookie), "");
    if (c.code.empty()) {
      EXPECT_EQ(got.headers.Get("Location"), kConsole + "/nodes?tab=1");
      EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
      ExpectOneIdentityAndPersonal(Me(got), "ada@example.com", "google");
    } else {
      // The browser gets the same "oauth" body for a wrong issuer as for a forged signature. The
      // reason stays in the error that exchange returns.
      EXPECT_EQ(got.body, ErrorBody(c.code));
      EXPECT_EQ(Users(), 0);
    }
  }
  // The account comes from the last case alone, as each refusal before it was checked to leave the
  // table empty.
  EXPECT_EQ(Users(), 1);
}

TEST_F(SignInTest, GitHubSignInWithTheTokenAsJSONOrForm) {
  Serve();
  // The numeric id becomes the identity's subject, so it is what the second sign-in is recognised
  // by; neither the login nor the e-mail decides that.
  github_->SetAccount(R"({"id":583231,"login":"octo"})",
                      R"([{"email":"octo@example.com","primary":true,"verified":true}])");
  net::ClientResponse first = Finish("github", Begin("github"));
  ASSERT_EQ(first.status, 302) << first.body;
  EXPECT_EQ(first.headers.Get("Location"), kConsole + "/");
  ExpectOneIdentityAndPersonal(Me(first), "octo@example.com", "github");

  // The same identity again: the same account, no second workspace.
  github_->SetTokenAsForm(true);
  // The path is resolved before it is stored with the attempt: "/a/.." cancels out and "/settings"
  // remains. The token now arrives as a form body, which takes the other branch in exchange.
  net::ClientResponse again = Finish("github", Begin("github", "/a/../settings"));
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(again.headers.Get("Location"), kConsole + "/settings");
  ExpectOneIdentityAndPersonal(Me(again), "octo@example.com", "github");
  EXPECT_EQ(Users(), 1);
  // The fake counts the requests it turned down. Both counters must be 0 after two sign-ins, each
  // of which made one token request and two API requests.
  EXPECT_EQ(github_->RefusedWithoutUserAgent(), 0);
  EXPECT_EQ(github_->RefusedVerifiers(), 0);
}

TEST_F(SignInTest, GitHubAnswersThatSignNobodyIn) {
  Serve();
  struct Case {
    std::string name, user, emails;
    int status;
    std::string code;
    int user_status = 200;
  };
  // A missing id reads as 0 and is refused as no id, while "7" and 7.5 are refused as unreadable.
  // In the first case neither entry is both primary and verified, so no e-mail is chosen and the
  // answer is 403, not 400. A flag of the wrong type makes the whole list unreadable.
  const Case cases[] = {
      {"verified secondary first, unverified primary second", R"({"id":7})",
       R"([{"email":"a@example.com","primary":false,"verified":true},)"
       R"({"email":"b@example.com","primary":true,"verified":false}])",
       403, "verified_email"},
      {"primary and verified but empty", R"({"id":7})",
       R"([{"email":"","primary":true,"verified":true}])", 403, "verified_email"},
      {"no id", R"({"login":"x"})", R"([{"email":"a@example.com","primary":true,"verified":true}])",
       400, "oauth"},
      {"id as text", R"({"id":"7"})",
       R"([{"email":"a@example.com","primary":true,"verified":true}])", 400, "oauth"},
      {"id not an integer", R"({"id":7.5})",
       R"([{"email":"a@example.com","primary":true,"verified":true}])", 400, "oauth"},
      {"verified as text", R"({"id":7})",
       R"([{"email":"a@example.com","primary":true,"verified":"yes"}])", 400, "oauth"},
      {"list cut short", R"({"id":7})", R"([{"email":"a@example.com","primary":true,)", 400,
       "oauth"},
      // Storage cannot hold U+0000, so such an identity is as unusable as any broken answer.
      {"e-mail holding U+0000", R"({"id":7})",
       R"([{"email":"a\u0000@example.com","primary":true,"verified":true}])", 400, "oauth"},
  };
  const std::string good_emails = R"([{"email":"a@example.com","primary":true,"verified":true}])";
  // 2u << 20 is 2,097,152 bytes, twice the 1,048,576 that the service reads of a provider answer.
  const std::string two_mib(2u << 20, 'x');
  // The padding comes before the id, so the read ends inside the "pad" string and the JSON is
  // incomplete. The status cases carry a good body: getJSON takes nothing but 200, so even 203 is
  // refused, whereas the token request accepts the whole 2xx range.
  const std::vector<Case> more = {
      {"user answer of 2 MiB", R"({"pad":")" + two_mib + R"(","id":7})", good_emails, 400, "oauth"},
      {"user answer redirected", R"({"id":7})", good_emails, 400, "oauth", 302},
      {"user answer not 200", R"({"id":7})", good_emails, 400, "oauth", 203},
  };
  for (const auto& list : {std::vector<Case>(std::begin(cases), std::end(cases)), more}) {
    for (const Case& c : list) {
      SCOPED_TRACE(c.name);
      github_->SetAccount(c.user, c.emails);
      // Set in each round, since the fake keeps its status and would carry a 302 into the next
      // case.
      github_->SetUserStatus(c.user_status);
      net::ClientResponse got = Finish("github", Begin("github"));
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, ErrorBody(c.code));
    }
  }
  EXPECT_EQ(Users(), 0);

  // Only a value cut short fails: one that ends before the read limit counts.
  github_->SetUserStatus(200);
  // The object takes 8 bytes and the rest is blanks, so the cut at 1 MiB falls after a complete
  // value and the sign-in goes through.
  github_->SetAccount(R"({"id":7})" + std::string(2u << 20, ' '), good_emails);
  EXPECT_EQ(Finish("github", Begin("github")).status, 302);
}

TEST_F(SignInTest, SameEmailThroughTheOtherProviderIsRefused) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  ASSERT_TRUE(google_->SetCase(
      R"({"claims":{"sub":"g-9","email":"Grace@Example.com","email_verified":true}})"));
  // The first account holds the address with capitals. GitHub then reports it in lower case, so
  // the refusal below also shows that the e-mail lookup ignores letter case.
  ASSERT_EQ(Finish("google", Begin("google")).status, 302);
  github_->SetAccount(R"({"id":99})",
                      R"([{"email":"grace@example.com","primary":true,"verified":true}])");
  net::ClientResponse got = Finish("github", Begin("github"));
  // GitHub's identity is unknown, so the callback goes on to look for the e-mail and finds it held
  // by a live account. It does not join the two on the strength of the address, since linking
  // takes a separate, approved step.
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, ErrorBody("existing_provider"));
  EXPECT_EQ(Users(), 1);
}

TEST_F(SignInTest, StateIsConsumedOnce) {
  Serve();
  github_->SetAccount(R"({"id":5})",
                      R"([{"email":"x@example.com","primary":true,"verified":true}])");
  Flow f = Begin("github");
  ASSERT_EQ(Finish("github", f).status, 302);
  // The first callback took the attempt out of the table, so the same state and binding now find
  // nothing.
  net::ClientResponse replay = Finish("github", f);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, ErrorBody("oauth"));
  EXPECT_FALSE(SetCookie(replay, kBindingCookie).has_value()) << "no attempt was consumed";

  // Two callbacks with one state from one barrier: exactly one signs in.
  Flow g = Begin("github");
  // The barrier releases both threads together, so that their callbacks overlap. consumeAttempt
  // looks the attempt up and takes it out under one lock, which leaves nothing for the second.
  std::barrier sync(2);
  int statuses[2] = {0, 0};
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      sync.arrive_and_wait();
      // Each thread writes its own element and both are joined before the read, so the array needs
      // no lock.
      statuses[i] = Finish("github", g).status;
    });
  }
  for (auto& th : t) th.join();
  // Either thread may win, hence the smaller and the larger status and not a fixed order.
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 302);
  EXPECT_EQ(std::max(statuses[0], statuses[1]), 400);
}

TEST_F(SignInTest, CallbackRefusalsAndWhatTheyLeave) {
  Serve();
  github_->SetAccount(R"({"id":6})",
                      R"([{"email":"y@example.com","primary":true,"verified":true}])");
  Flow f = Begin("github");

  // Another browser's binding, or none: refused, and the attempt stays for the right one.
  for (const std::string& binding : {NewOpaqueSecret(), std::string()}) {
    net::ClientResponse wrong = Callback("github", f.callbackQuery, binding);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, ErrorBody("oauth"));
    EXPECT_FALSE(SetCookie(wrong, kBindingCookie).has_value());
  }
  // The right binding on the wrong provider's callback.
  EXPECT_EQ(Callback("google", f.callbackQuery, f.binding).status, 404) << "google not set up";
  // "other" is configured, so this gets past the provider lookup and is refused because the
  // attempt was started for github. The mismatch does not use the attempt up, as the next line
  // shows.
  EXPECT_EQ(Callback("other", f.callbackQuery, f.binding).status, 400);
  EXPECT_EQ(Finish("github", f).status, 302);

  // The provider reports an error: refused, the binding cleared and the attempt used up.
  Flow e = Begin("github");
  // The query still carries a valid code. A reported error outranks it, so no exchange is made.
  net::ClientResponse denied =
      Callback("github", e.callbackQuery + "&error=access_denied", e.binding);
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(SetCookieLine(denied, kBindingCookie),
            "__Host-brimoth_oauth=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The attempt was consumed before the error was looked at, so the unaltered callback cannot
  // succeed afterwards either.
  EXPECT_EQ(Finish("github", e).status, 400);

  // No code.
  Flow n = Begin("github");
  std::string state = net::QueryValue(n.callbackQuery, "state");
  // The state can go into the query unescaped, as it consists of URL-safe characters only.
  EXPECT_EQ(Callback("github", "state=" + state, n.binding).status, 400);

  // An attempt past its 600 s.
  Flow old = Begin("github");
  // The attempt expires at start + 600 s and must be strictly younger than that, so exactly 600 s
  // is already too late.
  clock_->Advance(600s);
  EXPECT_EQ(Finish("github", old).status, 400);
}

TEST_F(SignInTest, DeletedAccountGetsARecoveryTokenWithinItsGrace) {
  Serve();
  github_->SetAccount(R"({"id":8})",
                      R"([{"email":"z@example.com","primary":true,"verified":true}])");
  net::ClientResponse first = Finish("github", Begin("github"));
  ASSERT_EQ(first.status, 302);
  std::string id(Me(first).at("id").as_string());
  // Dates the deletion 30 days less one second ago, the last second in which the account can still
  // be recovered. One more second puts it exactly at the limit.
  ASSERT_TRUE(repo_->SoftDeleteAccount(Context::Background(), id, clock_->Now() - 30 * 24h + 1s));
  net::ClientResponse recover = Finish("github", Begin("github"));
  EXPECT_EQ(recover.status, 302);
  EXPECT_THAT(std::string(recover.headers.Get("Location")),
              StartsWith(kConsole + "/recover?token="));
  // "/recover?token=" is 15 characters long and the token 43. The total also shows that the token
  // needed no escaping and that nothing follows it.
  EXPECT_EQ(recover.headers.Get("Location").size(), kConsole.size() + 15 + 43);
  // A recovery token stands in for the session: the deleted account must not be signed in before
  // it is restored.
  EXPECT_FALSE(SetCookie(recover, kSessionCookie).has_value());

  // 30 days after the deletion the account is gone for sign-in.
  clock_->Advance(1s);
  // The age is now exactly 30 days. The callback compares with >=, so the limit itself already
  // counts as past.
  net::ClientResponse got = Finish("github", Begin("github"));
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, ErrorBody("unauthenticated"));
  EXPECT_FALSE(SetCookie(got, kSessionCookie).has_value());
}

// A deleted account keeps its e-mail through its grace period: a sign-up with it through the
// other provider is refused, and a recovery that finds the e-mail taken anyway (by an account
// made before sign-ups kept it) is refused without spending the token.
TEST_F(SignInTest, DeletedAccountKeepsItsEmailUntilItIsRecovered) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  ASSERT_TRUE(google_->SetCase(
      R"({"claims":{"sub":"g-dup","email":"Dup@Example.com","email_verified":true}})"));
  net::ClientResponse first = Finish("google", Begin("google"));
  ASSERT_EQ(first.status, 302);
  const std::string id(Me(first).at("id").as_string());
  // Deleted at the current clock time, which leaves the whole grace period ahead; the clock stands
  // still for the rest of the test.
  ASSERT_TRUE(repo_->SoftDeleteAccount(Context::Background(), id, clock_->Now()));

  github_->SetAccount(R"({"id":31})",
                      R"([{"email":"dup@example.com","primary":true,"verified":true}])");
  // The GitHub identity is new, so the e-mail decides. The deleted account found by it is still in
  // its grace period, which gives the same 409 as a live one.
  net::ClientResponse second = Finish("github", Begin("github"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, ErrorBody("existing_provider"));
  EXPECT_EQ(Users(), 1);

  // Written straight into the table, since a sign-up could not produce this state. It sets up the
  // collision that the recovery has to detect, again with different letter case.
  Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_taken', 'DUP@example.com', true)");
  // The Google identity still leads to the deleted account, so the callback issues a token without
  // looking at who holds the e-mail now. The conflict surfaces when the token is redeemed.
  net::ClientResponse back = Finish("google", Begin("google"));
  ASSERT_EQ(back.status, 302);
  const std::string location(back.headers.Get("Location"));
  ASSERT_THAT(location, StartsWith(kConsole + "/recover?token="));
  const std::string token = net::QueryValue(QueryOf(location), "token");
  // Sends the same token on each call, so the answers show whether an earlier call spent it: 409
  // while the e-mail is taken, 200 once it is free, and invalid after that.
  auto recover = [&] {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/v1/auth/recover";
    req.headers.Set("Origin", kConsole);
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"token":")" + token + R"("})";
    auto a = browser_->Do(Context::Background(), req);
    EXPECT_TRUE(a);
    return a ? *a : net::ClientResponse{};
  };
  net::ClientResponse refused = recover();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorBody("existing_provider"));
  EXPECT_FALSE(SetCookie(refused, kSessionCookie).has_value());
  // The refused recovery must not have cleared deleted_at, as two live accounts would then share
  // the address.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = '" + id + "' AND deleted_at IS NULL"), 0);

  // Once the e-mail is free again the same token restores the account, and only once.
  Sql("DELETE FROM users WHERE id = 'u_taken'");
  net::ClientResponse recovered = recover();
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_THAT(recovered.body,
              StartsWith(R"({"next":"https://console.test/","status":"recovered")"));
  EXPECT_EQ(Text(Me(recovered).at("id")), id);
  EXPECT_EQ(recover().body, ErrorBody("recovery_token_invalid"));
  // The restored account is live again and holds its e-mail, so the GitHub sign-up is still
  // refused, now on account of a live owner.
  EXPECT_EQ(Finish("github", Begin("github")).status, 409);
  EXPECT_EQ(Users(), 1);
}

// Only through the grace period: an account past it can no longer be recovered, so its e-mail
// is free for a new account.
TEST_F(SignInTest, SignUpWithTheEmailOfAnAccountPastItsGrace) {
  Serve();
  github_->SetAccount(R"({"id":41})",
                      R"([{"email":"old@example.com","primary":true,"verified":true}])");
  net::ClientResponse first = Finish("github", Begin("github"));
  ASSERT_EQ(first.status, 302);
  const std::string id(Me(first).at("id").as_string());
  ASSERT_TRUE(repo_->SoftDeleteAccount(Context::Background(), id, clock_->Now() - 30 * 24h + 1s));
  // A new id with the old address. With id 41 the callback would find the deleted identity itself
  // and offer recovery or answer 401, without reaching the e-mail lookup under test.
  github_->SetAccount(R"({"id":42})",
                      R"([{"email":"OLD@example.com","primary":true,"verified":true}])");
  EXPECT_EQ(Finish("github", Begin("github")).body, ErrorBody("existing_provider"));
  // From one second short of 30 days to exactly 30, where the e-mail is no longer held back.
  clock_->Advance(1s);
  net::ClientResponse made = Finish("github", Begin("github"));
  ASSERT_EQ(made.status, 302) << made.body;
  EXPECT_NE(Text(Me(made).at("id")), id);
  // The expired account's row remains beside the new one, so both are counted.
  EXPECT_EQ(Users(), 2);
}

TEST_F(SignInTest, StartSendsTheBrowserToTheProvider) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  for (std::string_view provider : {"github", "google"}) {
    SCOPED_TRACE(provider);
    net::ClientResponse s = Start(provider);
    ASSERT_EQ(s.status, 302);
    EXPECT_EQ(s.headers.Get("Cache-Control"), "no-store");
    const std::string line = SetCookieLine(s, kBindingCookie);
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "__Host-brimoth_oauth=[A-Za-z0-9_-]{43}; Path=/; Expires=[^;]+ GMT; "
                          "Max-Age=600; HttpOnly; Secure; SameSite=Lax"));
    std::string location(s.headers.Get("Location"));
    std::string query = QueryOf(location);
    auto q = [&](std::string_view name) { return net::QueryValue(query, name); };
    EXPECT_EQ(q("response_type"), "code");
    EXPECT_EQ(q("client_id"), provider == "google" ? kGoogleID : kGitHubID);
    EXPECT_EQ(q("redirect_uri"), kConsole + "/api/v1/auth/" + std::string(provider) + "/callback");
    EXPECT_EQ(q("scope"), provider == "google" ? "openid email profile" : "read:user user:email");
    EXPECT_EQ(q("state").size(), 43u);
    // An S256 challenge is a SHA-256 digest in unpadded base64url: 256 bits at 6 bits a character
    // make 43.
    EXPECT_EQ(q("code_challenge").size(), 43u);
    EXPECT_EQ(q("code_challenge_method"), "S256");
    // Google's nonce is the state itself. The callback passes the state on as the nonce it
    // expects, which ties the ID token to this attempt without storing a further value.
    EXPECT_EQ(q("nonce"), provider == "google" ? q("state") : "");
    // Three independent values.
    const std::string binding = SetCookie(s, kBindingCookie).value_or("");
    EXPECT_NE(q("state"), binding);
    // The verifier does not appear in the answer, so its independence is tested through the
    // challenge: it must not be the one that the state would give, nor, below, the one that the
    // binding would give. Both of those are visible to the browser.
    EXPECT_NE(CodeChallenge(secret::Secret(q("state"))), q("code_challenge"));
    EXPECT_NE(CodeChallenge(secret::Secret(binding)), q("code_challenge"));
  }
}

TEST_F(SignInTest, StartRefusals) {
  Serve();
  struct Case {
    std::string provider, next;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"gitlab", "", 404, "provider"},
      {"other", "", 404, "provider"},
      {"google", "", 404, "provider"},  // not configured here
      {"github", "%2F%2Fevil", 400, "request"},
      {"github", "https%3A%2F%2Fevil%2F", 400, "request"},
      {"github", "%2F%5Cevil", 400, "request"},
      {"github", "https%3A%2F%2Fu%40console.test%2F", 400, "request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.next);
    net::ClientResponse got = Start(c.provider, c.next);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, ErrorBody(c.code));
    // A refused start stores no attempt, so a binding cookie would belong to nothing and could
    // replace that of a sign-in still under way.
    EXPECT_FALSE(SetCookie(got, kBindingCookie).has_value());
  }
  net::ClientResponse own = Start("github", "https%3A%2F%2Fconsole.test%2Fx%3Fy%3D1");
  EXPECT_EQ(own.status, 302);
}

TEST_F(SignInTest, StartBucketRefillsAtHalfATokenASecond) {
  Serve();
  // Refused starts (an unsafe next) use a token too.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Start("github").status, 302) << i;
  // With the fifteen good starts this spends all 30 tokens, as the clock does not move. The bucket
  // is charged before next is examined, hence 400 here and not a free retry.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Start("github", "%2F%2Fevil").status, 400) << i;
  net::ClientResponse limited = Start("github");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, ErrorBody("rate_limited"));
  clock_->Advance(1s);
  // One second brings half a token, which is not enough for a start. The refusal does not use it
  // up: the next second completes one whole token, which admits exactly one start.
  EXPECT_EQ(Start("github").status, 429);
  clock_->Advance(1s);
  EXPECT_EQ(Start("github").status, 302);
  EXPECT_EQ(Start("github").status, 429);
}

TEST_F(SignInTest, StartBucketKeysAnIPv6ClientByItsSlash64) {
  Serve();
  for (int i = 1; i <= 30; ++i) {
    // Thirty addresses from ::1 to ::1e within one /64 spend a single bucket of 30. If they were
    // keyed by full address, each would have used one token of its own.
    ASSERT_EQ(Start("github", {}, fmt::format("2001:db8:1:2::{:x}", i)).status, 302) << i;
  }
  // A new address in the same /64 finds the bucket empty, while the neighbouring /64 on the next
  // line has a full one.
  EXPECT_EQ(Start("github", {}, "2001:db8:1:2:ffff::1").status, 429);
  EXPECT_EQ(Start("github", {}, "2001:db8:1:3::1").status, 302);
}

// A started attempt as the callback will look for it.
struct Started {
  std::string state;
  std::string binding;
};
// Takes both values from the start answer without visiting the provider. That suffices for
// callbacks that report an error, since they need no code.
Started StartedOf(const net::ClientResponse& start) {
  return {net::QueryValue(QueryOf(start.headers.Get("Location")), "state"),
          SetCookie(start, kBindingCookie).value_or("")};
}

TEST_F(SignInTest, PendingAttemptCapMakesRoomAtTheFullestClient) {
  Serve(/*max_attempts=*/3);
  github_->SetAccount(R"({"id":31})",
                      R"([{"email":"cap@example.com","primary":true,"verified":true}])");
  Flow a1 = Begin("github", {}, {}, "198.51.100.1");
  // The second attempt makes this client the fullest: it holds two, and the next client's one
  // fills the cap of three. The start from a third address then drops a1, the older of the two.
  ASSERT_EQ(Start("github", {}, "198.51.100.1").status, 302);
  Flow b = Begin("github", {}, {}, "198.51.100.2");
  // Full: the new client's start takes the place of the oldest attempt of the one holding most.
  Flow c = Begin("github", {}, {}, "198.51.100.3");
  EXPECT_EQ(c.start.status, 302);
  net::ClientResponse gone = Finish("github", a1);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, ErrorBody("oauth"));
  EXPECT_EQ(Finish("github", b).status, 302);
  EXPECT_EQ(Finish("github", c).status, 302);

  // A client alone pushes out its own oldest.
  Flow own = Begin("github");
  ASSERT_EQ(Start("github").status, 302);
  ASSERT_EQ(Start("github").status, 302);
  ASSERT_EQ(Start("github").status, 302);
  EXPECT_EQ(Finish("github", own).status, 400);

  // Expired attempts are dropped at the next start and by Cleanup.
  Flow late = Begin("github");
  clock_->Advance(600s);
  EXPECT_TRUE(auth_->Cleanup(Context::Background(), clock_->Now()));
  EXPECT_EQ(Finish("github", late).status, 400);
  // With the expired attempts gone, a new sign-in has room and completes normally.
  EXPECT_EQ(Finish("github", Begin("github")).status, 302);
}

// 33 clients fill the table of 1,000 pending sign-ins with their whole start buckets; a client
// from a fresh address still starts and completes its sign-in, and what gave way is the oldest
// attempt of the client that held the most.
TEST_F(SignInTest, AFullTableStillLetsAFreshClientSignIn) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  auto from = [](int i) { return fmt::format("198.51.100.{}", i + 1); };
  std::vector<Started> firsts;
  for (int i = 0; i < 33; ++i) {
    // Thirty starts are a client's whole bucket, so 33 clients reach 990 without meeting a 429.
    // The first start of each is kept to find out later whose attempt was dropped.
    for (int j = 0; j < 30; ++j) {
      net::ClientResponse start = Start("google", {}, from(i));
      ASSERT_EQ(start.status, 302) << i << " " << j;
      if (j == 0) firsts.push_back(StartedOf(start));
    }
  }
  // 990 held. Twenty seconds later every bucket has ten tokens again: the first client fills
  // the table with them, holding forty.
  clock_->Advance(20s);
  // Twenty seconds at half a token a second give the ten tokens, and 990 + 10 reaches the cap of
  // 1,000. The 600 s lifetime keeps the earlier attempts alive, so no room comes from expiry.
  for (int j = 0; j < 10; ++j) ASSERT_EQ(Start("google", {}, from(0)).status, 302) << j;

  ASSERT_TRUE(google_->SetCase(
      R"({"claims":{"sub":"g-fresh","email":"fresh@example.com","email_verified":true}})"));
  Flow fresh = Begin("google", "/nodes", {}, "203.0.113.50");
  ASSERT_EQ(fresh.start.status, 302);
  net::ClientResponse signedIn = Finish("google", fresh);
  ASSERT_EQ(signedIn.status, 302) << signedIn.body;
  EXPECT_EQ(signedIn.headers.Get("Location"), kConsole + "/nodes");
  ExpectOneIdentityAndPersonal(Me(signedIn), "fresh@example.com", "google");

  // A callback that finds its attempt clears the binding; one whose attempt is gone does not.
  // The provider's refusal ends both before any exchange.
  auto callback = [&](const Started& s) {
    return Callback("google", "state=" + s.state + "&error=access_denied", s.binding);
  };
  // The first client holds 40 attempts against 30 for each of the others, so the fresh start took
  // the place of its oldest, which is firsts[0].
  net::ClientResponse first = callback(firsts[0]);
  EXPECT_EQ(first.status, 400);
  EXPECT_FALSE(SetCookie(first, kBindingCookie).has_value()) << "pushed out";
  // Both callbacks answer 400, so the status cannot tell them apart. What does is the cleared
  // cookie, which is sent only after an attempt has been consumed.
  net::ClientResponse second = callback(firsts[1]);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(SetCookie(second, kBindingCookie), "") << "still held";
  // One start over the cap must cost one attempt: the first attempts of the remaining 31 clients
  // are all still there.
  for (int i = 2; i < 33; ++i) {
    EXPECT_EQ(SetCookie(callback(firsts[i]), kBindingCookie), "") << i;
  }
}

TEST_F(SignInTest, CleanupWithAnEndedContextDoesNothing) {
  Serve();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before the call, so Cleanup meets a context that is already canceled and must report
  // that instead of success.
  cancel();
  auto st = auth_->Cleanup(ctx, clock_->Now());
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
}

// A signed-in GitHub account links its Google account through the provider and a device's
// approval, then unlinks it again.
TEST_F(SignInTest, GitHubAccountLinksGoogleThenUnlinksIt) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  Serve();
  github_->SetAccount(R"({"id":21})",
                      R"([{"email":"mina@example.com","primary":true,"verified":true}])");
  net::ClientResponse signedIn = Finish("github", Begin("github"));
  ASSERT_EQ(signedIn.status, 302);
  const boost::json::value me = Me(signedIn);
  const std::string user = Text(me.at("id"));
  const std::string ws = Text(me.at("workspaces").as_array()[0].at("id"));
  const testing::ApprovalKeys keys;
  // Registers the keys for this workspace and user. keys.root later signs both approvals, so the
  // seeding has to come before the first confirmation.
  testing::SeedChain(*repo_, ws, user, *clock_, keys);
  // Not const: the linking callback opens a new session, and `cookies` captures this variable by
  // reference so that later requests carry the current one.
  std::string session = SetCookie(signedIn, kSessionCookie).value_or("");
  auto cookies = [&](std::string_view binding) {
    std::string c = std::string(kSessionCookie) + "=" + session;
    if (!binding.empty()) c += "; " + std::string(kBindingCookie) + "=" + std::string(binding);
    return c;
  };
  auto send = [&](std::string method, std::string path, std::string_view binding,
                  std::string body) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.headers.Set("Cookie", cookies(binding));
    req.headers.Set("Origin", kConsole);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto a = browser_->Do(Context::Background(), req);
    EXPECT_TRUE(a) << path;
    return a ? *a : net::ClientResponse{};
  };
  // Signs the change as the server described it: identity, provider, subject and nonce are copied
  // from the challenge, so the approval holds for that one change. The time comes from the test
  // clock, which is the one the service reads.
  auto approval = [&](std::string_view op, const boost::json::value& change) {
    boost::json::object o;
    o["t"] = "identity-change";
    o["ws"] = ws;
    o["user"] = user;
    o["identity"] = change.at("identity");
    o["provider"] = change.at("provider");
    o["subject"] = change.at("subject");
    o["op"] = op;
    o["dev"] = keys.root.DeviceID();
    o["ts"] = FormatRFC3339(clock_->Now());
    o["nonce"] = change.at("nonce");
    return R"({"identity_change_sig_obj":)" +
           testing::SignedApproval("identity-change", std::move(o), keys.root) + "}";
  };

  // Start: the provider's address, the challenge's nonce and the binding cookie.
  ASSERT_TRUE(google_->SetCase(
      R"({"claims":{"sub":"g-77","email":"Mina@Example.com","email_verified":true}})"));
  // Unlike a plain sign-in, the link start is a POST that answers 200 with the provider's address
  // in its body, so the test opens that address itself instead of reading a Location.
  net::ClientResponse start =
      send("POST", "/api/v1/me/identities/google/link", "", R"({"next":"/settings"})");
  ASSERT_EQ(start.status, 200) << start.body;
  boost::json::error_code ec;
  const boost::json::value started = boost::json::parse(start.body, ec);
  const std::string id = Text(started.at("identity"));
  const std::string nonce = Text(started.at("nonce"));
  const std::string binding = SetCookie(start, kBindingCookie).value_or("");
  ASSERT_EQ(binding.size(), 43u);

  // Until the provider sign-in is done the subject is unknown.
  net::ClientResponse early =
      send("GET", "/api/v1/me/identities/" + id + "/challenge?nonce=" + nonce, binding, "");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, ErrorBody("identity_approval"));

  // The provider, then the callback in the same browser.
  net::ClientResponse page = Get(Text(started.at("auth_url")));
  ASSERT_EQ(page.status, 302) << page.body;
  const std::string back(page.headers.Get("Location"));
  // Session and binding go together: the binding finds the attempt, and the attempt's linkUser
  // sends the callback to finishLink instead of an ordinary sign-in.
  net::ClientResponse finished =
      Get(base_ + "/api/v1/auth/google/callback?" + QueryOf(back), cookies(binding));
  ASSERT_EQ(finished.status, 302) << finished.body;
  EXPECT_EQ(finished.headers.Get("Location"), kConsole + "/settings");
  // Cleared with the attempt, then set again for the confirmation; the later line counts.
  std::vector<std::string_view> bindingLines;
  // Collected by hand because SetCookie would return the first line, the cleared one, and hide the
  // second. The second carries the same value as before, so the later requests can go on using
  // `binding`.
  for (std::string_view line : finished.headers.Values("Set-Cookie")) {
    if (line.starts_with(std::string(kBindingCookie) + "=")) bindingLines.push_back(line);
  }
  ASSERT_EQ(bindingLines.size(), 2u);
  EXPECT_TRUE(bindingLines[0].starts_with(std::string(kBindingCookie) + "=;"));
  EXPECT_TRUE(bindingLines[1].starts_with(std::string(kBindingCookie) + "=" + binding + ";"));
  // Takes over the session set by this answer. If the callback set none, this would be empty and
  // the requests below would fail for lack of a session.
  session = SetCookie(finished, kSessionCookie).value_or("");

  net::ClientResponse change =
      send("GET", "/api/v1/me/identities/" + id + "/challenge?nonce=" + nonce, binding, "");
  ASSERT_EQ(change.status, 200) << change.body;
  const boost::json::value pending = boost::json::parse(change.body, ec);
  EXPECT_EQ(Text(pending.at("subject")), "g-77");
  EXPECT_EQ(Text(pending.at("provider")), "google");
  EXPECT_EQ(Text(pending.at("email")), "Mina@Example.com");

  net::ClientResponse linked =
      send("POST", "/api/v1/me/identities/" + id + "/confirm", binding, approval("link", pending));
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, R"({"email":"Mina@Example.com","email_differs":false,"identity":")" + id +
                             R"(","op":"link","provider":"google","subject":"g-77"})"
                             "\n");
  EXPECT_EQ(SetCookie(linked, kBindingCookie), "");
  net::ClientResponse two = Get(base_ + "/api/v1/me", cookies(""));
  EXPECT_EQ(boost::json::parse(two.body, ec).at("identities").as_array().size(), 2u) << two.body;

  // And back: unlink the Google identity.
  net::ClientResponse unlink = send("POST", "/api/v1/me/identities/" + id + "/unlink", "", "");
  ASSERT_EQ(unlink.status, 200) << unlink.body;
  const boost::json::value undo = boost::json::parse(unlink.body, ec);
  // Unlinking starts a change of its own with a new binding and nonce. The linking pair does not
  // serve here, as its cookie was cleared on confirmation.
  const std::string unbind = SetCookie(unlink, kBindingCookie).value_or("");
  // The approval names the operation, so the one signed for "link" could not be reused. No
  // provider round trip is needed, since the identity's subject is already known.
  net::ClientResponse unlinked =
      send("DELETE", "/api/v1/me/identities/" + id, unbind, approval("unlink", undo));
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  net::ClientResponse one = Get(base_ + "/api/v1/me", cookies(""));
  EXPECT_EQ(boost::json::parse(one.body, ec).at("identities").as_array().size(), 1u) << one.body;
}

TEST_F(SignInTest, LinkStartRefusalsAndTheAttemptCap) {
  BRIMOTH_REQUIRE_OIDC_PROVIDER();
  ASSERT_THAT(StartGoogle(), IsOk());
  // With a cap of one, any further start has to push out the attempt before it, whether that is a
  // sign-in or a link.
  Serve(/*max_attempts=*/1);
  github_->SetAccount(R"({"id":22})",
                      R"([{"email":"lee@example.com","primary":true,"verified":true}])");
  net::ClientResponse signedIn = Finish("github", Begin("github"));
  ASSERT_EQ(signedIn.status, 302);
  const std::string cookie =
      std::string(kSessionCookie) + "=" + SetCookie(signedIn, kSessionCookie).value_or("");
  auto link = [&](std::string_view provider, std::string query = "", std::string body = "") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/v1/me/identities/" + std::string(provider) + "/link" + query;
    req.headers.Set("Cookie", cookie);
    req.headers.Set("Origin", kConsole);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto a = browser_->Do(Context::Background(), req);
    EXPECT_TRUE(a);
    return a ? *a : net::ClientResponse{};
  };
  // These three are refused for the provider alone: GitHub is already linked to the account,
  // "other" is configured but not offered for sign-in, and "gitlab" is unknown.
  EXPECT_EQ(link("github").body, ErrorBody("identity_conflict"));  // already has one
  EXPECT_EQ(link("other").body, ErrorBody("provider"));
  EXPECT_EQ(link("gitlab").body, ErrorBody("provider"));

  // One pending sign-in fills the cap of one: a link start from the same client takes its place.
  Flow pending = Begin("github");
  // The dropped attempt is a plain sign-in with an empty linkUser, so addAttemptLocked has no
  // pending change to forget along with it.
  net::ClientResponse first = link("google");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Finish("github", pending).status, 400);
  // Each further start pushes out the one before, and the pushed-out link's challenge goes with
  // it: eleven starts never reach the user's cap of ten pending changes.
  for (int i = 0; i < 11; ++i) {
    // Here the dropped attempt is a link. Its changeHash leads to the pending change, which is
    // forgotten under the same lock, so the user's count of changes stays level however often the
    // link is restarted.
    net::ClientResponse again = link("google");
    EXPECT_EQ(again.status, 200) << i << " " << again.body;
    EXPECT_TRUE(SetCookie(again, kBindingCookie).has_value());
  }
  net::ClientResponse started = link("google", "?next=/nodes", R"({"next":"/elsewhere"})");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(SetCookie(started, kBindingCookie).has_value());
}

}  // namespace
}  // namespace brimoth::auth
