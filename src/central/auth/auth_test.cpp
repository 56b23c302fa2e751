// The identity service over a real socket and a real database, driven by a manual clock.
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/session.hpp"
#include "src/central/auth/testing/service_fixture.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The cases leave several settings wrong at once where that shows the order: the first has no
// console URL, no key, no repository and no clock, and must get the URL error. The key is judged
// after the URL, then the repository, then the clock.
TEST(AuthNew, ChecksInOrderNamingTheSettingNotItsValue) {
  auto repo = std::make_shared<store::AuthRepository>(store::Store());
  // The service keeps the bare pointer it gets from this clock, so the clock is declared ahead of
  // every service built in the test and is destroyed after them.
  auto clock = std::make_unique<ManualClock>(T0);
  struct Case {
    std::string console;
    std::string key;
    bool repo = true, clock = true;
    // One field serves both outcomes: the full error text when New refuses, the exact origin when
    // it succeeds. Comparing the whole text also proves that no part of the setting's value leaks
    // into the message.
    std::string want;  // error text, or the origin
  };
  const std::string url = ": BRIMOTH_CENTRAL_PUBLIC_CONSOLE";
  const std::string keyfile = ": BRIMOTH_CENTRAL_SESSION_KEY_FILE";
  // The key of 31 bytes is the good 32-byte one with its first byte cut off, which gives "got 31".
  // The row with neither repository nor clock must name the repository, so a check moved out of
  // order fails here.
  const Case cases[] = {
      {"", "", false, false, "auth: public console URL is required" + url},
      {"https://exa mple.test", kKey, true, true,
       "auth: public console URL must be a valid URL" + url},
      {"console.test", kKey, true, true, "auth: public console URL must use https" + url},
      {"http://console.test", kKey, true, true, "auth: public console URL must use https" + url},
      {"https://", kKey, true, true, "auth: public console URL must include a host" + url},
      {"https://u:p@console.test", kKey, true, true,
       "auth: public console URL must not include credentials" + url},
      {"https://console.test/app", kKey, true, true,
       "auth: public console URL path must be empty or /" + url},
      {"https://console.test/?x=1", kKey, true, true,
       "auth: public console URL must not include a query or fragment" + url},
      {"https://console.test#top", kKey, true, true,
       "auth: public console URL must not include a query or fragment" + url},
      {"https://console.test", "", true, true, "auth: session key is required" + keyfile},
      {"https://console.test", kKey.substr(1), true, true,
       "auth: session key must be exactly 32 bytes after trimming (got 31)" + keyfile},
      {"https://console.test", kKey, false, false, "auth: Repository is required"},
      {"https://console.test", kKey, true, false, "auth: Clock is required"},
      // The origin as written: scheme lower-cased by the parser, host case and port kept.
      {"HTTPS://Console.Test:443/", kKey, true, true, "https://Console.Test:443"},
      {"https://[::1]:8443", kKey, true, true, "https://[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto a =
        New(Options(c.repo ? repo : nullptr, c.clock ? clock.get() : nullptr, c.console, c.key));
    EXPECT_EQ(a ? (*a)->Origin() : a.error().Message(), c.want) << c.console;
  }

  // Verify is not reached in this test. The class exists so that NodeAuth can be set without
  // NodeTrust.
  class NoVerifier : public NodeVerifier {
    Result<VerifiedNode> Verify(const Context&, const net::Request&) override {
      return Fail(ErrUnauthenticated);
    }
  };
  Config half_cfg = Options(repo, clock.get(), kConsole, kKey);
  half_cfg.NodeAuth = std::make_shared<NoVerifier>();
  // New takes its Config by value and is given a copy here, so half_cfg keeps its members and can
  // be completed and used again below.
  auto half = New(half_cfg);
  ASSERT_THAT(half, ErrorMessage("auth: NodeAuth and NodeTrust must be configured together"));
  // The storage repository is also the trust appender, so the same object fills both options.
  half_cfg.NodeTrust = repo;
  auto both = New(half_cfg);
  EXPECT_TRUE(both);
}

// The number handed to setCookie has three readings: a positive one is written as Max-Age, zero
// leaves the attribute out, and a negative one becomes Max-Age=0, which tells the browser to drop
// the cookie. A missing expiry time leaves out Expires.
TEST(AuthCookies, SetCookieBytes) {
  net::RecordingWriter w;
  setCookie(w, "a", "v1", FromUnixSeconds(0), 60);
  setCookie(w, "b", "v2", FromUnixSeconds(0), 0);
  setCookie(w, "c", "v3", std::nullopt, -5);
  clearCookie(w, "d");
  auto got = w.headers().Values("Set-Cookie");
  // An assertion rather than an expectation, because the lines below index four entries.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0],
            "a=v1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60; HttpOnly; Secure; "
            "SameSite=Lax");
  EXPECT_EQ(got[1],
            "b=v2; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(got[2], "c=v3; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(got[3], "d=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  // The arguments are the current time and the creation time. A session made now gets the full
  // lifetime. One made 80 days ago is held to its creation time plus the cap, which with a cap of
  // 90 days leaves 10 days instead of 30.
  EXPECT_EQ(sessionExpiry(T0, T0), T0 + kSessionLifetime);
  EXPECT_EQ(sessionExpiry(T0, T0 - 80 * 24h), T0 - 80 * 24h + kSessionCap);
}

// Each case sends one cookie to the account route and checks the exact Set-Cookie answer. The
// clock stands still during the loop, so refreshing one session does not shift the times expected
// for another.
TEST_F(AuthServiceTest, SessionCheckRefusesAndRefreshesExactly) {
  SignUp("u_a", "a@example.com");
  SignUp("u_gone", "gone@example.com");
  // The 31-byte id gets a real, unexpired row in storage. Its refusal therefore comes from the
  // length of the id and not from a failed lookup.
  Bytes id31 = crypto::RandomBytes(31);
  ASSERT_TRUE(repo_->CreateSession(bg_, auth::Session{Hash(id31), "u_a", T0, T0 + 1h}));
  const std::string fresh = Session("u_a", T0, T0 + kSessionLifetime);
  // Created 89 days and 23 hours ago, so the cap falls one hour from now. The refresh must shorten
  // the stored 24 hours to that hour, giving Max-Age=3600.
  const std::string nearCap = Session("u_a", T0 - 89 * 24h - 23h, T0 + 24h);
  // The cap is 500 ms away, so the session is still good, but its remaining time is zero whole
  // seconds. setCookie then writes no Max-Age and Expires alone ends the cookie.
  const std::string underASecond = Session("u_a", T0 - kSessionCap + 500ms, T0 + 24h);
  const std::string future = Session("u_a", T0 + 1s, T0 + 24h);
  // Expires exactly at the current time. The expiry instant itself already counts as expired.
  const std::string expired = Session("u_a", T0 - 24h, T0);
  // The session is made while the account is live and the account is deleted afterwards, so the
  // cookie's MAC is good and the refusal is owed to the deletion.
  const std::string gone = Session("u_gone", T0, T0 + 24h);
  ASSERT_TRUE(repo_->SoftDeleteAccount(bg_, "u_gone", T0));
  const std::string unknown = Cookie(crypto::RandomBytes(32));
  std::string changedMAC = fresh;
  // The replacement depends on the last character so that the text is sure to differ. In an
  // unpadded encoding of 32 bytes the last character carries only four bits of data, so going from
  // 'A' to 'B' alters just the unused bits, and even that must be refused.
  changedMAC.back() = changedMAC.back() == 'A' ? 'B' : 'A';

  const std::string expires = FormatHTTPDate(T0 + kSessionLifetime);
  const std::string attrs = "; HttpOnly; Secure; SameSite=Lax";
  struct Case {
    std::string name;
    std::string cookieHeader;
    std::string setCookie;  // "" for a refusal
  };
  const std::string sess = std::string(kSessionCookie) + "=";
  const Case cases[] = {
      {"fresh", sess + fresh,
       sess + fresh + "; Path=/; Expires=" + expires + "; Max-Age=2592000" + attrs},
      {"89 d 23 h old: one hour left", "theme=dark; " + sess + nearCap,
       sess + nearCap + "; Path=/; Expires=" + FormatHTTPDate(T0 + 1h) + "; Max-Age=3600" + attrs},
      {"under a second before the cap: no Max-Age", sess + underASecond,
       sess + underASecond + "; Path=/; Expires=" + FormatHTTPDate(T0 + 500ms) + attrs},
      {"created after now (clock stepped back)", sess + future, ""},
      {"expired", sess + expired, ""},
      {"deleted user", sess + gone, ""},
      {"unknown to storage", sess + unknown, ""},
      {"only the first cookie counts", sess + expired + "; " + sess + fresh, ""},
      {"changed MAC", sess + changedMAC, ""},
      {"padding", sess + fresh + "=", ""},
      {"three parts", sess + fresh + ".x", ""},
      {"31-byte id", sess + Cookie(id31), ""},
      {"MAC under another key", sess + Cookie(crypto::RandomBytes(32), kKey.substr(1) + "x"), ""},
      {"no cookie", "session=" + fresh, ""},
  };
  for (const auto& c : cases) {
    Answer a = Send("GET", "/api/v1/me", {{"Cookie", c.cookieHeader}});
    EXPECT_EQ(a.status, c.setCookie.empty() ? 401 : 200) << c.name;
    // An empty expectation means that a refusal sends no cookie at all, not even one that clears
    // the old value.
    EXPECT_EQ(a.headers.Get("Set-Cookie"), c.setCookie) << c.name;
    if (c.setCookie.empty()) {
      EXPECT_EQ(a.body, ErrorBody("unauthenticated")) << c.name;
    }
  }

  // The refresh reached storage: a day later the fresh session still holds 30 days.
  clock_->Advance(24h);
  Answer later = Get("/me", fresh);
  EXPECT_EQ(later.status, 200);
  EXPECT_NE(later.headers.Get("Set-Cookie").find("; Max-Age=2592000;"), std::string::npos);
  // The session was first stored with T0 plus 30 days. The request a day later moves it to T0 plus
  // 31 days, from 2026-05-28 to 2026-06-28 at 20:26:40, and exactly one row may hold that time.
  EXPECT_EQ(Count("SELECT count(*) FROM web_sessions WHERE expires_at = '2026-06-28T20:26:40Z'"),
            1);
}

TEST_F(AuthServiceTest, NewSessionCookieLastsThirtyDays) {
  SignUp("u_a", "a@example.com");
  net::RecordingWriter w;
  ASSERT_TRUE(AuthTestPeer::NewSession(*auth_, w, "u_a"));
  std::string set(w.headers().Get("Set-Cookie"));
  const std::string prefix = std::string(kSessionCookie) + "=";
  ASSERT_TRUE(set.starts_with(prefix)) << set;
  // The value is a 32-byte id and its MAC, each 43 characters of unpadded base64, joined by a dot:
  // 43 + 1 + 43 = 87. A change to the id or MAC size moves this cut.
  std::string value = set.substr(prefix.size(), 87);
  EXPECT_EQ(set.substr(prefix.size() + 87),
            "; Path=/; Expires=" + FormatHTTPDate(T0 + kSessionLifetime) +
                "; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  // Sending the value back shows that the row was stored along with the cookie.
  EXPECT_EQ(Get("/me", value).status, 200);

  // A deleted account gets no session, and no cookie.
  ASSERT_TRUE(repo_->SoftDeleteAccount(bg_, "u_a", T0));
  net::RecordingWriter refused;
  EXPECT_FALSE(AuthTestPeer::NewSession(*auth_, refused, "u_a"));
  EXPECT_FALSE(refused.headers().Has("Set-Cookie"));
}

TEST_F(AuthServiceTest, LogoutNeedsOnlyAValidMAC) {
  SignUp("u_a", "a@example.com");
  const std::string live = Session("u_a", T0, T0 + 24h);
  const std::string cleared =
      std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  // The first cookie has a row to delete. The second is sealed correctly over a random id that
  // storage does not know, and must get the same 204 and the same clearing cookie.
  for (const std::string& cookie : {live, Cookie(crypto::RandomBytes(32))}) {
    Answer a = Write("POST", "/api/v1/auth/logout", cookie, "");
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.headers.Get("Set-Cookie"), cleared);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM web_sessions"), 0);
  // The old cookie still has a valid MAC, so only the missing row can turn it away.
  EXPECT_EQ(Get("/me", live).status, 401);

  // One extra character spoils the MAC. The answer is then a refusal that leaves the browser's
  // cookie alone.
  Answer forged = Write("POST", "/api/v1/auth/logout", live + "x", "");
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, ErrorBody("unauthenticated"));
  EXPECT_EQ(forged.headers.Get("Set-Cookie"), "");
  // The bare form is not a route.
  EXPECT_EQ(Write("POST", "/auth/logout", live, "").status, 404);
}

// No case sends a session cookie, so the status shows how far a request got: 403 means the
// cross-site check stopped it, 404 or 405 that routing did, and 401 that it passed both and failed
// authentication.
TEST_F(AuthServiceTest, CrossSiteCheckRunsBeforeRouting) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> contentType;
    std::optional<std::string> origin;
    bool nodeHeader;
    int want;
  };
  const std::string json = "application/json";
  const std::optional<std::string> none;
  // Unknown paths appear twice on purpose: a POST to one answers 403 without the origin and 404
  // with it, which proves the check comes first. The media type is compared without regard to case
  // and may have well-formed parameters, while the origin must match byte for byte, so a trailing
  // slash or a capital letter fails.
  const Case cases[] = {
      // Reads pass without an origin.
      {"GET", "/api/v1/me", none, none, false, 401},
      {"GET", "/api/v1/auth/nothing", none, none, false, 404},
      {"OPTIONS", "/me", none, none, false, 405},
      // Writes need the JSON media type and the console origin, on any path.
      {"PATCH", "/me", json, kConsole, false, 401},
      {"PATCH", "/me", "Application/JSON; charset=utf-8", kConsole, false, 401},
      {"PATCH", "/me", "text/plain", kConsole, false, 403},
      {"PATCH", "/me", "application/json; charset", kConsole, false, 403},
      {"PATCH", "/me", json, none, false, 403},
      {"PATCH", "/me", json, kConsole + "/", false, 403},
      {"PATCH", "/me", json, "https://Console.test", false, 403},
      {"PATCH", "/me", none, kConsole, false, 403},
      {"DELETE", "/api/v1/me", none, kConsole, false, 403},
      {"DELETE", "/api/v1/me", json, kConsole, false, 405},
      {"POST", "/api/v1/auth/nothing", none, none, false, 403},
      {"POST", "/api/v1/auth/nothing", json, kConsole, false, 404},
      {"PUT", "/me", json, none, false, 403},
      // A node-signed POST to a trust path is left to its signature check (no verifier here).
      {"POST", "/workspaces/w_1/trust", none, none, true, 401},
      {"POST", "/api/v1/workspaces/w_1/trust", none, none, true, 401},
      {"POST", "/workspaces/w_1/genesis", none, none, true, 403},
      {"POST", "/workspaces//trust", none, none, true, 403},
      {"POST", "/workspaces/w_1/trust/", none, none, true, 403},
      {"POST", "/api/v2/workspaces/w_1/trust", none, none, true, 403},
      {"POST", "/workspaces/w_1/trust", none, none, false, 403},
      {"PUT", "/workspaces/w_1/trust", none, none, true, 403},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.contentType) h.emplace_back("Content-Type", *c.contentType);
    if (c.origin) h.emplace_back("Origin", *c.origin);
    // The value is left empty because the presence of this header is enough to mark a request as
    // node-signed. Such a request still ends in 401 when its signature cannot be verified.
    if (c.nodeHeader) h.emplace_back("sig", "");
    Answer a = Send(c.method, c.path, h);
    std::string name = c.method + " " + c.path + " " + c.contentType.value_or("-") + " " +
                       c.origin.value_or("-") + (c.nodeHeader ? " node" : "");
    EXPECT_EQ(a.status, c.want) << name;
    if (c.want == 403) {
      EXPECT_EQ(a.body, ErrorBody("csrf")) << name;
    }
    if (c.want == 404) {
      EXPECT_EQ(a.body, "404 page not found\n") << name;
    }
  }
  Answer notAllowed = Send("DELETE", "/me", {{"Content-Type", json}, {"Origin", kConsole}});
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_NE(notAllowed.headers.Get("Allow").find("PATCH"), std::string::npos);
  EXPECT_EQ(notAllowed.body, "");
}

TEST_F(AuthServiceTest, AccountView) {
  SignUp("u_a", "a@example.com");
  Sql("UPDATE users SET display_name = '<Mina & co>' WHERE id = 'u_a'");
  const std::string cookie = Session("u_a", T0, T0 + 24h);
  Answer a = Get("/api/v1/me", cookie);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // Sign-up makes the workspace id, so it is read back from storage for the expected body.
  auto ws = repo_->ListWorkspaces(bg_, "u_a");
  ASSERT_TRUE(ws);
  // The same four members are written twice in the answer, at the top level and again under
  // "user", so the expected text is built once and reused.
  const std::string user = R"("id":"u_a","email":"a@example.com",)"
                           R"("display_name":"\u003cMina \u0026 co\u003e","locale":"ko")";
  EXPECT_EQ(
      a.body,
      "{" + user + R"(,"user":{)" + user +
          R"(},"identities":[{"id":"idn_u_a","provider":"github","email":"a@example.com"}],)" +
          R"("workspaces":[{"id":")" + ws->front().ID +
          R"(","name":"Personal","plan":"free","node_count":0,"node_limit":5,)" +
          R"("server_count":0,"server_limit":5}]})" + "\n");
}

TEST_F(AuthServiceTest, LocaleChange) {
  SignUp("u_a", "a@example.com");
  const std::string cookie = Session("u_a", T0, T0 + 24h);
  struct Case {
    std::string body;
    int want;
  };
  // Member names match in any letter case but the locale value does not: "LOCALE" is accepted and
  // "EN" refused. Unknown members are refused, while text after the closing brace is ignored. The
  // two accepted bodies run last and leave the account at "ko".
  const Case cases[] = {
      {R"({"locale":"ja"})", 400},
      {R"({"locale":null})", 400},
      {R"({})", 400},
      {R"({"locale":"ko","x":1})", 400},
      {R"({"locale":1})", 400},
      {R"({"locale":"EN"})", 400},
      {R"(["en"])", 400},
      {"", 400},
      {R"({"locale":"en")", 400},
      {R"({"LOCALE":"en"})", 200},
      {R"({"locale":"ko"} and then anything {)", 200},
  };
  for (const auto& c : cases) {
    Answer a = Write("PATCH", "/me", cookie, c.body);
    EXPECT_EQ(a.status, c.want) << c.body;
    if (c.want == 400) {
      EXPECT_EQ(a.body, ErrorBody("request")) << c.body;
    }
  }
  // The loop ended on "ko", so this request makes a real change, and the count below shows that it
  // reached storage.
  Answer en = Write("PATCH", "/api/v1/me", cookie, R"({"Locale":"en"})");
  EXPECT_EQ(en.status, 200);
  EXPECT_EQ(en.body, R"({"id":"u_a","email":"a@example.com","display_name":"","locale":"en"})"
                     "\n");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE locale = 'en'"), 1);
}

TEST_F(AuthServiceTest, WorkspaceAndNodeViews) {
  const std::string ws = SignUp("u_a", "a@example.com");
  const std::string other = SignUp("u_b", "b@example.com");
  const std::string cookie = Session("u_a", T0, T0 + 24h);
  // Inserts a node directly, with an optional last-seen time. The number in info is beyond a
  // signed 64-bit integer and would lose digits as a double, so it comes back intact only if the
  // stored JSON is passed on as text.
  auto node = [&](std::string id, std::string name, std::optional<Time> seen) {
    std::vector<db::Param> args = {id, ws, name,
                                   seen ? db::Timestamp::At(*seen) : db::Timestamp::Null()};
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, last_seen_at, "
        "created_at) VALUES ($1, $2, $3, 'mh', '{\"os\": \"<linux>\", \"n\": "
        "12345678901234567890}', "
        "$4, '2026-05-01T00:00:00.5Z')",
        args);
  };
  // The four nodes sit around the online limit: seen 90 seconds ago is still online, 91 seconds is
  // not, never seen is offline, and a time in the future counts as online.
  node("n_a", "alpha", T0 - 90s);
  node("n_b", "bravo", T0 - 91s);
  node("n_c", "charlie", std::nullopt);
  node("n_d", "delta", T0 + 1h);
  // Only this node gets a version and a status. For the others those members are left out of the
  // answer, unlike last_seen_at, which is written as null.
  Sql("UPDATE nodes SET tags = '{web,prod}', version = '1.2.3', last_status = '{\"load\": 1.50}' "
      "WHERE node_id = 'n_a'");

  Answer one = Get("/workspaces/" + ws, cookie);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"id":")" + ws +
                          R"(","name":"Personal","plan":"free","node_count":4,"node_limit":5,)"
                          R"("server_count":4,"server_limit":5})"
                          "\n");

  Answer list = Get("/api/v1/workspaces/" + ws + "/nodes", cookie);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Cache-Control"), "no-store");
  // Storage returns the members in its own order and spacing, "n" before "os", and the answer
  // keeps that. Only the angle brackets are rewritten as escapes.
  const std::string info = R"("info":{"n": 12345678901234567890, "os": "\u003clinux\u003e"})";
  const std::string created = R"("created_at":"2026-05-01T00:00:00.5Z")";
  EXPECT_EQ(list.body,
            R"([{"node_id":"n_a","name":"alpha","tags":["web","prod"],)" + info +
                R"(,"version":"1.2.3","online":true,"last_seen_at":"2026-05-28T20:25:10Z",)" +
                created + R"(,"last_status":{"load": 1.50}},)" +
                R"({"node_id":"n_b","name":"bravo","tags":[],)" + info +
                R"(,"online":false,"last_seen_at":"2026-05-28T20:25:09Z",)" + created + "}," +
                R"({"node_id":"n_c","name":"charlie","tags":[],)" + info +
                R"(,"online":false,"last_seen_at":null,)" + created + "}," +
                R"({"node_id":"n_d","name":"delta","tags":[],)" + info +
                R"(,"online":true,"last_seen_at":"2026-05-28T21:26:40Z",)" + created + "}]\n");

  // Not a member, no such workspace and a path value storage could not hold answer alike.
  for (const std::string& path :
       {"/workspaces/" + other, "/workspaces/" + other + "/nodes", std::string("/workspaces/w_x"),
        std::string("/workspaces/%ff"), std::string("/workspaces/%00/nodes"),
        std::string("/api/v1/workspaces/%c3%28/nodes")}) {
    Answer a = Get(path, cookie);
    // All of these give the same 404, so the answer does not tell an outsider that the other
    // user's workspace exists. The escaped paths decode to invalid UTF-8 (a lone ff, or c3
    // followed by 28, which is no continuation byte) or to U+0000.
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, ErrorBody("not_found")) << path;
  }
  // A member of a workspace without nodes gets an empty array, not null and not the 404 above.
  Answer emptyList = Get("/workspaces/" + other + "/nodes", Session("u_b", T0, T0 + 24h));
  EXPECT_EQ(emptyList.body, "[]\n");
}

TEST_F(AuthServiceTest, CleanupStopsOnAnEndedContext) {
  auto [ctx, cancel] = WithCancel(bg_);
  // The same call succeeds while the context is live, so the error after cancel can only come from
  // the ended context.
  EXPECT_TRUE(auth_->Cleanup(ctx, T0));
  cancel();
  auto st = auth_->Cleanup(ctx, T0);
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
}

}  // namespace
}  // namespace brimoth::auth
