// Test support of the approval flows (CLI sign-in, enrollment): the service's handler on a real
// loopback server over a real database and a manual clock, with the console's web session
// stood in for by a header. Header-only; a test that includes it links storage's and the
// server's test helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/clock.hpp"
#include "src/central/auth/web_authenticator.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::cliauth::testing {

inline constexpr std::string_view kConsole = "https://console.example.com";
inline const net::testing::Fields kOrigin = {{"Origin", std::string(kConsole)}};

// The web session of these tests: the X-Test-Session header names the user, found in storage
// as the identity service's cookie check would find it (ID and e-mail only).
class HeaderSession final : public auth::WebAuthenticator {
 public:
  explicit HeaderSession(store::Store st) : repo_(std::move(st)) {}
  Result<auth::User> Authenticate(net::Request& r, net::ResponseWriter&) override {
    std::string_view id = r.headers.Get("X-Test-Session");
    if (id.empty()) return Fail(Error::New("unauthenticated"));
    auto u = repo_.GetUser(r.ctx, id);
    if (!u) return Fail(u.error());
    return auth::User{.ID = u->ID, .Email = u->Email, .DisplayName = {}, .Locale = {}};
  }
  // The accounts the sessions name.
  store::AuthRepository& Repo() { return repo_; }

 private:
  store::AuthRepository repo_;
};

// The headers of a console call by `user`: the session, and `extra` (by default the console's
// Origin; empty for none).
inline net::testing::Fields Session(std::string user, net::testing::Fields extra = kOrigin) {
  extra.emplace_back("X-Test-Session", std::move(user));
  return extra;
}

// The answer's body as a JSON object; {} (and a failure) when it is none.
inline boost::json::object Obj(const net::testing::Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// The text member `k`, or "" when it is missing or not a text.
inline std::string S(const boost::json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// A migrated database, a manual clock at a whole second of now, and the service under test on
// a loopback server.
class FlowServiceTest : public store::testing::StoreTest {
 protected:
  // Serves `handler` on a new server; the previous one is shut down first.
  void Serve(net::Handler handler) {
    server_.reset();
    server_ = std::make_unique<net::testing::TestServer>(std::move(handler));
  }

  net::testing::Response Do(std::string_view method, std::string_view target,
                            const net::testing::Fields& headers = {}, std::string_view body = {}) {
    return server_->Do(method, target, headers, body);
  }

  Time T0 = FromUnixSeconds(UnixSeconds(SystemClock().Now()));
  ManualClock clock_{T0};
  std::unique_ptr<net::testing::TestServer> server_;
};

}  // namespace brimoth::cliauth::testing
