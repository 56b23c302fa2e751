// Test support: a stand-in for GitHub's OAuth and REST endpoints on the project's own HTTP
// server, 127.0.0.1 with a free port. Like the real service it refuses any request without a
// User-Agent (403), checks the client credentials, the redirect URI and the PKCE S256 verifier
// at the code exchange, answers a failed exchange with 200 and an "error" member, and wants the
// access token it issued as a bearer token on the user and e-mail reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/error.hpp"
#include "src/net/http.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::auth::testing {

class GitHubFake {
 public:
  static Result<std::unique_ptr<GitHubFake>> Start(std::string client_id,
                                                   std::string client_secret);
  ~GitHubFake();

  std::string AuthURL() const { return base_ + "/login/oauth/authorize"; }
  std::string TokenURL() const { return base_ + "/login/oauth/access_token"; }
  std::string UserURL() const { return base_ + "/user"; }
  std::string EmailsURL() const { return base_ + "/user/emails"; }

  // The account the next exchanges sign in: the user answer's body and the e-mail list's
  // body, given as they are sent (so a case can send anything).
  void SetAccount(std::string user_json, std::string emails_json);
  // The status of the user answer (200 unless set); a 3xx also carries a Location.
  void SetUserStatus(int status);
  // The token answer as a form-encoded body instead of JSON.
  void SetTokenAsForm(bool form);

  // Requests refused for want of a User-Agent, and token exchanges refused for a bad verifier.
  int RefusedWithoutUserAgent() const;
  int RefusedVerifiers() const;

 private:
  GitHubFake() = default;
  void Serve(net::ResponseWriter& w, net::Request& r);

  struct Grant {
    std::string challenge;
    std::string redirect_uri;
  };

  std::string clientID_, clientSecret_;
  std::string base_;
  std::unique_ptr<net::testing::TestServer> server_;

  mutable std::mutex mu_;
  std::string userJSON_ = R"({"id":1,"login":"octo"})";
  std::string emailsJSON_ = "[]";
  bool tokenAsForm_ = false;
  int userStatus_ = 200;
  std::map<std::string, Grant> codes_;  // code -> what its authorization asked
  std::map<std::string, bool> tokens_;  // issued access tokens
  int noUserAgent_ = 0;
  int badVerifier_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace brimoth::auth::testing
