#include "src/central/api/flow.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimoth::api::flow {
namespace {

struct TestUser {
  std::string ID;
};

// Finds the user the X-User header names; counts its calls.
class headerAuth final : public SessionAuthenticator<TestUser> {
 public:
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
  EXPECT_EQ(ok.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.headers().Get("Content-Type"), "application/json");
  EXPECT_FALSE(ok.headers().Has("Cache-Control"));

  net::RecordingWriter refused;
  conflict(refused);
  EXPECT_EQ(refused.StatusCode(), 409);
  EXPECT_EQ(refused.body(),
            "{\"error\":{\"args\":{},\"code\":\"CONFLICT\",\"msg_key\":\"errors.conflict\"}}\n");
  EXPECT_EQ(refused.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.headers().Get("Cache-Control"), "no-store");
}

TEST(CheckWebSessionAndOriginTest, OriginFirstThenSession) {
  constexpr std::string_view kConsole = "https://console.example.com";
  struct Case {
    const char* name;
    const char* origin;  // null: no Origin header
    const char* user;    // null: no session
    bool with_auth;
    int want_status;  // 0: passes, nothing written
    const char* want_key;
    int want_calls;
  };
  const Case cases[] = {
      {"signed in from the console", "https://console.example.com", "u_1", true, 0, "", 1},
      {"other origin", "https://evil.example.com", "u_1", true, 403, "errors.csrf", 0},
      {"no origin", nullptr, "u_1", true, 403, "errors.csrf", 0},
      {"no session", "https://console.example.com", nullptr, true, 401, "errors.unauthorized",
       1},
      {"no authenticator", "https://console.example.com", "u_1", false, 401,
       "errors.unauthorized", 0},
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
    std::optional<TestUser> user =
        checkWebSessionAndOrigin<TestUser>(c.with_auth ? &auth : nullptr, kConsole, w, r);
    EXPECT_EQ(w.StatusCode(), c.want_status);
    EXPECT_EQ(auth.calls, c.want_calls);
    if (c.want_status == 0) {
      ASSERT_TRUE(user.has_value());
      EXPECT_EQ(user->ID, c.user);
    } else {
      EXPECT_FALSE(user.has_value());
      EXPECT_NE(w.body().find(std::string("\"msg_key\":\"") + c.want_key + "\""),
                std::string::npos)
          << w.body();
    }
  }
}

}  // namespace
}  // namespace brimoth::api::flow
