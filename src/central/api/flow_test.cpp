/*
 * Tests the helpers that flow endpoints share: JSON answers, the checks a handler makes before it
 * acts, and the registration of routes under two prefixes. Each helper gets a RecordingWriter,
 * whose status, headers and body are read back; a status of 0 means nothing was written. A check
 * that passes hands back a value or true and leaves the answer to the caller, while one that
 * refuses has already written the error, so the tables state both sides. The fakes for
 * authentication and limiting record their calls, which lets the tests assert the order of steps
 * as well as the answers.
 */
#include "src/central/api/flow.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/crypto.hpp"
#include "src/net/router.hpp"

namespace brimoth::api::flow {
namespace {

struct TestUser {
  std::string ID;
};

// Finds the user the X-User header names; counts its calls.
class headerAuth final : public SessionAuthenticator<TestUser> {
 public:
  // The call is counted before the header is looked at, so a refused attempt counts too: the "no
  // session" case expects one call together with its 401. An absent header reads as empty and
  // fails the same way as an empty one.
  Result<TestUser> Authenticate(net::Request& r, net::ResponseWriter&) override {
    ++calls;
    std::string_view id = r.headers.Get("X-User");
    if (id.empty()) return Fail(Error::New("no session"));
    return TestUser{std::string(id)};
  }
  int calls = 0;
};

TEST(FlowAnswersTest, BodiesAndHeaders) {
  net::RecordingWriter ok;
  writeJSON(ok, 200, R"({"status":"ok"})");
  EXPECT_EQ(ok.StatusCode(), 200);
  // writeJSON adds the final newline; the text passed in has none.
  EXPECT_EQ(ok.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.headers().Get("Content-Type"), "application/json");
  EXPECT_FALSE(ok.headers().Has("Cache-Control"));

  net::RecordingWriter refused;
  conflict(refused);
  EXPECT_EQ(refused.StatusCode(), 409);
  // The comparison is byte for byte: keys stand in alphabetical order, and "args" is written even
  // when it is empty.
  EXPECT_EQ(refused.body(),
            "{\"error\":{\"args\":{},\"code\":\"CONFLICT\",\"msg_key\":\"errors.conflict\"}}\n");
  EXPECT_EQ(refused.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.headers().Get("Cache-Control"), "no-store");
}

// The origin is judged before the session. With a foreign or absent Origin the answer is 403 and
// the authenticator is not asked, even though the request names a user; once the origin fits, a
// missing session or a null authenticator gives 401.
TEST(CheckWebSessionAndOriginTest, OriginFirstThenSession) {
  constexpr std::string_view kConsole = "https://console.example.com";
  struct Case {
    const char* name;
    const char* origin;  // null: no Origin header
    const char* user;    // null: no session
    bool with_auth;
    int want_status;  // 0: passes, nothing written
    const char* want_key;
    // Separates the two 401 cases, which have the same status and key: with no session the
    // authenticator was asked (1), without an authenticator there was nothing to ask (0).
    int want_calls;
  };
  const Case cases[] = {
      {"signed in from the console", "https://console.example.com", "u_1", true, 0, "", 1},
      {"other origin", "https://evil.example.com", "u_1", true, 403, "errors.csrf", 0},
      {"no origin", nullptr, "u_1", true, 403, "errors.csrf", 0},
      {"no session", "https://console.example.com", nullptr, true, 401, "errors.unauthorized", 1},
      {"no authenticator", "https://console.example.com", "u_1", false, 401, "errors.unauthorized",
       0},
      {"no authenticator, other origin", "https://evil.example.com", "u_1", false, 403,
       "errors.csrf", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r;
    if (c.origin) r.headers.Add("Origin", c.origin);
    if (c.user) r.headers.Add("X-User", c.user);
    headerAuth auth;
    net::RecordingWriter w;
    // A false with_auth passes a null authenticator, which has to end in a refusal and not in a
    // dereference. The local auth exists either way, so its count can be read afterwards.
    std::optional<TestUser> user =
        checkWebSessionAndOrigin<TestUser>(c.with_auth ? &auth : nullptr, kConsole, w, r);
    EXPECT_EQ(w.StatusCode(), c.want_status);
    EXPECT_EQ(auth.calls, c.want_calls);
    if (c.want_status == 0) {
      ASSERT_TRUE(user.has_value());
      EXPECT_EQ(user->ID, c.user);
    } else {
      EXPECT_FALSE(user.has_value());
      // The key is searched for with its closing quote, so a longer key that merely starts with
      // the wanted one does not match.
      EXPECT_NE(w.body().find(std::string("\"msg_key\":\"") + c.want_key + "\""), std::string::npos)
          << w.body();
    }
  }
}

TEST(FlowAnswersTest, StartedNamesTheFlowsIDAndPage) {
  net::RecordingWriter w;
  writeStarted(w,
               {.id_member = "enroll_id",
                .expires_in = std::chrono::seconds(600),
                .interval = 3,
                .page = "/activate"},
               "https://console.example.com", "enr_1", "s3cr<t", "BCDF-GHJK");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body(),
            "{\"enroll_id\":\"enr_1\",\"expires_in\":600,\"interval\":3,"
            "\"poll_secret\":\"s3cr\\u003ct\",\"user_code\":\"BCDF-GHJK\","
            "\"verify_url\":\"https://console.example.com/activate\","
            "\"verify_url_complete\":\"https://console.example.com/activate?code=BCDF-GHJK\"}\n");
}

TEST(FlowChecksTest, NotFoundOrInternal) {
  const Error missing = Error::New("no such record");
  net::Request r;
  net::RecordingWriter gone;
  // The sentinel sits inside a wrapping error here, so the helper has to find it through the wrap
  // to answer 404; an unrelated error, as below, becomes a 500.
  notFoundOrInternal(gone, r, Error::Wrap("read request", missing), missing);
  EXPECT_EQ(gone.StatusCode(), 404);
  net::RecordingWriter broken;
  notFoundOrInternal(broken, r, Error::New("connection lost"), missing);
  EXPECT_EQ(broken.StatusCode(), 500);
  EXPECT_NE(broken.body().find("errors.internal"), std::string::npos);
}

// What is stored is the SHA-256 digest of the secret, 32 bytes long. A match writes nothing; a
// mismatch in content or in length returns false with a 401 already written.
TEST(FlowChecksTest, PollSecretMatchesOnlyItsHash) {
  const crypto::Digest stored = crypto::Sha256("the-secret");
  struct Case {
    const char* name;
    const char* presented;
    // At 31 the bytes given are a true prefix of the right digest, so a comparison over the
    // shorter length would wrongly accept it. At 0 the view is empty, as for a record with no
    // hash.
    std::size_t stored_size;  // bytes of the stored hash given
    bool want;
  };
  const Case cases[] = {
      {"same text", "the-secret", 32, true},
      {"other text", "the-secreT", 32, false},
      {"empty", "", 32, false},
      {"stored hash cut short", "the-secret", 31, false},
      {"nothing stored", "the-secret", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::RecordingWriter w;
    EXPECT_EQ(checkPollSecret(w, c.presented, BytesView(stored.data(), c.stored_size)), c.want);
    EXPECT_EQ(w.StatusCode(), c.want ? 0 : 401);
  }
}

// An empty id is a bad request (400), while an id with a NUL byte or invalid UTF-8 is answered
// like one that names no record (404).
TEST(FlowChecksTest, IDParam) {
  struct Case {
    const char* name;
    // A std::string because one value contains a NUL: built with an explicit length of 3 it keeps
    // the "b", which a plain C string would lose.
    std::string value;
    int want_status;  // 0: given back
  };
  const Case cases[] = {
      {"plain", "cli_req_1", 0},
      {"empty", "", 400},
      {"not storable", std::string("a\0b", 3), 404},
      {"not UTF-8", "\xff", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r;
    // The unrelated parameter comes first, so taking the first entry instead of looking up the
    // name would fail.
    r.params = {{"other", "x"}, {"cli_req_id", c.value}};
    net::RecordingWriter w;
    std::optional<std::string> id = idParam(w, r, "cli_req_id");
    EXPECT_EQ(w.StatusCode(), c.want_status);
    EXPECT_EQ(id.has_value(), c.want_status == 0);
    if (id) {
      EXPECT_EQ(*id, c.value);
    }
  }
}

// The outcome of the act picks the answer: success gives the ok body, an error that matches the
// sentinel 404, any other error 500. An empty id gets 400 from the id check.
TEST(FlowChecksTest, ActOnIDAnswersByOutcome) {
  const Error missing = Error::New("no such record");
  struct Case {
    const char* name;
    const char* id;
    std::optional<Error> fails;  // nullopt: the act succeeds
    int want_status;
    const char* want_key;  // "" for the ok answer
    bool want_act;
  };
  const Case cases[] = {
      {"done", "r1", std::nullopt, 200, "", true},
      {"no such record", "r1", missing, 404, "errors.not_found", true},
      {"store failed", "r1", Error::New("connection lost"), 500, "errors.internal", true},
      {"no id", "", std::nullopt, 400, "errors.bad_request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r;
    r.params = {{"id", c.id}};
    net::RecordingWriter w;
    std::string acted_on;
    actOnID(w, r, "id", missing, [&](const std::string& id) -> Status {
      acted_on = id;
      // Each failure is wrapped, so comparing only the outermost error with the sentinel would
      // turn the 404 case into a 500.
      if (c.fails) return Fail(Error::Wrap("act", *c.fails));
      return Ok();
    });
    EXPECT_EQ(w.StatusCode(), c.want_status);
    EXPECT_EQ(acted_on, c.want_act ? c.id : "");
    // Looks at the first character because want_key is a char pointer; comparing it with "" would
    // compare addresses.
    if (*c.want_key == '\0') {
      EXPECT_EQ(w.body(), "{\"status\":\"ok\"}\n");
    } else {
      EXPECT_NE(w.body().find(c.want_key), std::string::npos) << w.body();
    }
  }
}

// Answers with the name of the handler that served.
struct routedService {
  void Start(net::ResponseWriter& w, net::Request&) { w.Write("start"); }
  void Poll(net::ResponseWriter& w, net::Request&) { w.Write("poll"); }
  void Deny(net::ResponseWriter& w, net::Request&) { w.Write("deny"); }
};

// Its middleware names, in a header, what it was built for; it records every build.
struct namingLimiter {
  // The name is recorded when the middleware is made, not when a request passes through, so
  // `built` shows what registration asked for. Both lambdas hold copies of what they need, since
  // they outlive this call.
  net::Middleware Named(std::string name) {
    built.push_back(name);
    return [name](net::Handler next) -> net::Handler {
      return [name, next](net::ResponseWriter& w, net::Request& r) {
        w.Header().Set("X-Limit", name);
        next(w, r);
      };
    };
  }
  // Shows whether a key function came along: an empty std::function tests false and gives
  // "unkeyed", which is what both prefixes are expected to produce.
  net::Middleware Keyed(std::function<std::string(net::Request&)> key) {
    return Named(key ? "keyed" : "unkeyed");
  }
  std::vector<std::string> built;
};

// Each route is listed once and served at two paths. LimitBy takes either a callable that gets the
// limiter and the prefix, or a pointer to a limiter's member, and the limit is built anew for each
// prefix.
TEST(RegisterBothPrefixesTest, EveryRouteTwiceEachPrefixItsOwnLimit) {
  auto limiter = std::make_shared<namingLimiter>();
  routedService svc;
  net::Router router;
  RegisterBothPrefixes<routedService>(
      router, &svc,
      {{"POST", "/flow", &routedService::Start,
        LimitBy(limiter,
                [](namingLimiter& l, std::string_view prefix) {
                  return l.Named(prefix.empty() ? "bare" : std::string(prefix));
                })},
       {"POST", "/flow/poll", &routedService::Poll, LimitBy(limiter, &namingLimiter::Keyed)},
       {"POST", "/flow/{id}/deny", &routedService::Deny}});
  // Two limited routes times two prefixes make four builds, with all bare routes registered before
  // those under /api/v1. The deny route has no limit and adds nothing.
  EXPECT_EQ(limiter->built, (std::vector<std::string>{"bare", "unkeyed", "/api/v1", "unkeyed"}));

  struct Case {
    const char* method;
    const char* path;
    int want_status;
    // Null leaves the body unchecked, as in the 404 case; "" demands an empty one, as in the 405
    // case.
    const char* want_body;
    const char* want_limit;  // "": no limit in front
  };
  const Case cases[] = {
      {"POST", "/flow", 200, "start", "bare"},
      {"POST", "/api/v1/flow", 200, "start", "/api/v1"},
      {"POST", "/flow/poll", 200, "poll", "unkeyed"},
      {"POST", "/api/v1/flow/poll", 200, "poll", "unkeyed"},
      {"POST", "/flow/r1/deny", 200, "deny", ""},
      {"POST", "/api/v1/flow/r1/deny", 200, "deny", ""},
      {"GET", "/api/v1/flow", 405, "", ""},
      {"POST", "/api/v2/flow", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    net::RecordingWriter w;
    router(w, r);
    EXPECT_EQ(w.StatusCode(), c.want_status);
    if (c.want_body) {
      EXPECT_EQ(w.body(), c.want_body);
    }
    // An absent header reads as empty, so "" also shows that a refused method or unknown path did
    // not get as far as the limiter.
    EXPECT_EQ(w.headers().Get("X-Limit"), c.want_limit);
  }
}

// A null limiter is noticed when LimitBy is called: the result itself tests false, for both kinds
// of second argument, and the limiter is not dereferenced.
TEST(RegisterBothPrefixesTest, NoLimiterNoMiddleware) {
  const std::shared_ptr<namingLimiter> none;
  EXPECT_FALSE(LimitBy(none, &namingLimiter::Keyed));
  EXPECT_FALSE(LimitBy(none, [](namingLimiter& l, std::string_view) { return l.Named("x"); }));
}

}  // namespace
}  // namespace brimoth::api::flow
