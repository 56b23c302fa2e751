// Test support of the identity service: the service on a real socket over a real database,
// driven by a manual clock, with the one-request client of the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/crypto.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/central/auth/session.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/testing/http.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::auth {

// Reaches what only the service's own flows call.
struct AuthTestPeer {
  static Status NewSession(Auth& a, net::ResponseWriter& w, std::string_view user) {
    return a.impl_->newSession(Context::Background(), w, user);
  }
  static std::string IssueRecoveryToken(Auth& a, std::string_view user, std::string_view next) {
    return a.impl_->issueRecoveryToken(user, next);
  }
};

namespace testing {

inline const Time T0 = FromUnixSeconds(1'780'000'000);  // 2026-05-28T20:26:40Z
inline const std::string kKey = "0123456789abcdef0123456789abcdef";
inline const std::string kConsole = "https://console.test";

using Answer = net::testing::Response;
using Headers = net::testing::Fields;

inline std::string Cookie(BytesView id, std::string_view key = kKey) {
  auto mac = crypto::HmacSha256(AsBytes(key), id);
  return sig::Encode(id) + "." + sig::Encode(BytesView(mac.data(), mac.size()));
}

inline Bytes Hash(BytesView id) {
  auto d = crypto::Sha256(id);
  return Bytes(d.begin(), d.end());
}

inline std::string ErrorBody(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","msg_key":"auth.)" + std::string(code) +
         R"(","args":{}}})";
}

inline Config Options(std::shared_ptr<Repository> repo, Clock* clock, std::string console,
                      std::string key) {
  Config c;
  c.Repository = std::move(repo);
  c.Clock = clock;
  c.PublicConsole = std::move(console);
  c.SessionKey = secret::Secret(std::move(key));
  return c;
}

class AuthServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<store::AuthRepository>(store());
    clock_ = std::make_unique<ManualClock>(T0);
    Config cfg = Options(repo_, clock_.get(), kConsole + "/", kKey);
    Configure(cfg);
    auto a = New(std::move(cfg));
    ASSERT_THAT(a, IsOk());
    auth_ = *a;
    server_ = std::make_unique<net::testing::TestServer>(auth_->Handler());
  }

  void TearDown() override {
    server_.reset();
    StoreTest::TearDown();
  }

  // Changes the options before the service is built.
  virtual void Configure(Config&) {}

  // A new account with its identity and "Personal" workspace; the workspace id.
  std::string SignUp(const std::string& user, const std::string& email) {
    auto created =
        repo_->CreateAccount(bg_, User{user, email, "", ""},
                             Identity{"idn_" + user, user, "github", "gh-" + user, email});
    EXPECT_THAT(created, IsOk());
    auto ws = repo_->EnsureWorkspace(bg_, user);
    EXPECT_THAT(ws, IsOk());
    return ws ? ws->ID : "";
  }

  // A stored session of `user` with a fresh id; its cookie text.
  std::string Session(const std::string& user, Time created, Time expires) {
    Bytes id = crypto::RandomBytes(32);
    auto st = repo_->CreateSession(bg_, auth::Session{Hash(id), user, created, expires});
    EXPECT_THAT(st, IsOk());
    return Cookie(id);
  }

  // One request on its own connection, read until the server closes it.
  Answer Send(std::string_view method, std::string_view target, const Headers& headers = {},
              std::string_view body = {}) {
    return server_->Do(method, target, headers, body);
  }

  Answer Get(std::string_view target, const std::string& cookie) {
    return Send("GET", target, {{"Cookie", std::string(kSessionCookie) + "=" + cookie}});
  }

  // A state-changing request as the console sends it.
  Answer Write(std::string_view method, std::string_view target, const std::string& cookie,
               std::string_view body) {
    return Send(method, target,
                {{"Cookie", std::string(kSessionCookie) + "=" + cookie},
                 {"Origin", kConsole},
                 {"Content-Type", "application/json"}},
                body);
  }

  std::shared_ptr<store::AuthRepository> repo_;
  std::unique_ptr<ManualClock> clock_;
  std::shared_ptr<Auth> auth_;
  std::unique_ptr<net::testing::TestServer> server_;
};

}  // namespace testing
}  // namespace brimoth::auth
