/*
 * Plays GitHub's side of the authorization-code flow over HTTP. An authorization request stores a
 * grant under a new code, the exchange uses up that grant and issues a token, and the account
 * reads accept that token. Start launches the server with a handler that calls Serve. Serve holds
 * mu_ for the whole request, and the setters and counters take the same mutex, so a test thread
 * can use them while the server's workers run.
 */
#include "src/central/auth/testing/github_fake.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"

namespace brimoth::auth::testing {
namespace {

// Form or query text to its fields, '+' as a blank; a repeated name keeps its first value.
std::map<std::string, std::string> Fields(std::string_view text) {
  std::map<std::string, std::string> out;
  // The parsed view only refers to `text`, so keys and values are decoded into strings of their
  // own. Text that does not parse gives an empty map, and the callers' checks then refuse the
  // request.
  auto params = boost::urls::parse_query(text);
  if (!params) return out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params) {
    std::string key = p.key.decode(opts);
    std::string value = p.has_value ? p.value.decode(opts) : std::string();
    // emplace leaves an existing key alone: "a=1&a=2" gives "1".
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// An absent field and an empty one both read as "", so a test for empty covers both.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Encodes everything but the unreserved characters: a state of "a&b" goes out as "a%26b" and
// cannot start a parameter of its own.
std::string Escape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// Writes the status itself, so a caller that needs another header, such as Location, sets it
// before the call.
void Answer(net::ResponseWriter& w, int status, std::string_view type, std::string_view body) {
  if (!type.empty()) w.Header().Set("Content-Type", std::string(type));
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

Result<std::unique_ptr<GitHubFake>> GitHubFake::Start(std::string client_id,
                                                      std::string client_secret) {
  std::unique_ptr<GitHubFake> f(new GitHubFake());
  f->clientID_ = std::move(client_id);
  f->clientSecret_ = std::move(client_secret);
  net::ServerOptions opts;
  // The handler keeps a raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  GitHubFake* self = f.get();
  opts.handler = [self](net::ResponseWriter& w, net::Request& r) { self->Serve(w, r); };
  opts.worker_threads = 4;
  f->server_ = std::make_unique<net::testing::TestServer>(std::move(opts));
  if (f->server_->port() == 0) return Fail(Error::New("github fake: the server did not start"));
  f->base_ = f->server_->URL();
  return f;
}

// The server must go first. Members are destroyed in reverse order of declaration, so without this
// reset mu_ and the maps would be gone while the workers could still be inside Serve.
GitHubFake::~GitHubFake() { server_.reset(); }

// The bodies are not tied to a token: one issued earlier reads the new account too.
void GitHubFake::SetAccount(std::string user_json, std::string emails_json) {
  std::lock_guard lock(mu_);
  userJSON_ = std::move(user_json);
  emailsJSON_ = std::move(emails_json);
}

void GitHubFake::SetUserStatus(int status) {
  std::lock_guard lock(mu_);
  userStatus_ = status;
}

void GitHubFake::SetTokenAsForm(bool form) {
  std::lock_guard lock(mu_);
  tokenAsForm_ = form;
}

int GitHubFake::RefusedWithoutUserAgent() const {
  std::lock_guard lock(mu_);
  return noUserAgent_;
}

int GitHubFake::RefusedVerifiers() const {
  std::lock_guard lock(mu_);
  return badVerifier_;
}

void GitHubFake::Serve(net::ResponseWriter& w, net::Request& r) {
  std::lock_guard lock(mu_);
  // Checked before the routes, so a request to an unknown path counts here as well.
  if (r.headers.Get("User-Agent").empty()) {
    ++noUserAgent_;
    return Answer(w, 403, "text/plain", "Request forbidden by administrative rules.\n");
  }

  if (r.method == "GET" && r.path == "/login/oauth/authorize") {
    auto q = Fields(r.raw_query);
    if (Get(q, "client_id") != clientID_ || Get(q, "code_challenge_method") != "S256" ||
        Get(q, "code_challenge").empty() || Get(q, "redirect_uri").empty()) {
      return Answer(w, 400, "text/plain", "bad authorization request\n");
    }
    // Codes and tokens share one counter: on a fresh fake the first code is "code1" and the token
    // it buys is "gho_2".
    const std::string code = "code" + std::to_string(++next_);
    codes_[code] = Grant{Get(q, "code_challenge"), Get(q, "redirect_uri")};
    w.Header().Set("Location", Get(q, "redirect_uri") + "?code=" + Escape(code) +
                                   "&state=" + Escape(Get(q, "state")));
    return Answer(w, 302, "", "");
  }

  if (r.method == "POST" && r.path == "/login/oauth/access_token") {
    auto f = Fields(r.body);
    std::string error;
    auto grant = codes_.find(Get(f, "code"));
    // The credentials must come in the form body; an Authorization header is refused even when the
    // body is right. The order of the branches matters: the test for codes_.end() comes before
    // those that read the grant.
    if (r.headers.Has("Authorization") || Get(f, "client_id") != clientID_ ||
        Get(f, "client_secret") != clientSecret_) {
      error = "incorrect_client_credentials";
    } else if (grant == codes_.end() || Get(f, "grant_type") != "authorization_code") {
      error = "bad_verification_code";
    } else if (Get(f, "redirect_uri") != grant->second.redirect_uri) {
      error = "redirect_uri_mismatch";
    } else if (enc::Base64URL(crypto::Sha256(Get(f, "code_verifier"))) != grant->second.challenge) {
      ++badVerifier_;
      error = "bad_verification_code";
    }
    // A known code is spent by its first exchange, successful or not. After a wrong verifier, a
    // retry with the right one finds no grant and does not raise badVerifier_ again.
    if (grant != codes_.end()) codes_.erase(grant);
    // GitHub reports a failed exchange with status 200 and an "error" member.
    if (!error.empty()) {
      if (tokenAsForm_)
        return Answer(w, 200, "application/x-www-form-urlencoded", "error=" + error);
      return Answer(w, 200, "application/json", R"({"error":")" + error + R"("})");
    }
    const std::string token = "gho_" + std::to_string(++next_);
    // Only the presence of the key counts; the reads do not look at the value.
    tokens_[token] = true;
    if (tokenAsForm_) {
      return Answer(
          w, 200, "application/x-www-form-urlencoded",
          "access_token=" + token + "&scope=read%3Auser%2Cuser%3Aemail&token_type=bearer");
    }
    return Answer(w, 200, "application/json; charset=utf-8",
                  R"({"access_token":")" + token +
                      R"(","token_type":"bearer","scope":"read:user,user:email"})");
  }

  if (r.method == "GET" && (r.path == "/user" || r.path == "/user/emails")) {
    std::string_view auth = r.headers.Get("Authorization");
    if (!auth.starts_with("Bearer ") || !tokens_.contains(std::string(auth.substr(7)))) {
      return Answer(w, 401, "application/json", R"({"message":"Bad credentials"})");
    }
    if (r.path == "/user") {
      // Integer division picks 300 to 399. Serve has no route for the target, so a client that
      // follows it gets the 404 below.
      if (userStatus_ / 100 == 3) w.Header().Set("Location", base_ + "/user/moved");
      return Answer(w, userStatus_, "application/json; charset=utf-8", userJSON_);
    }
    // userStatus_ does not apply here: the e-mail list is 200 for a valid token.
    return Answer(w, 200, "application/json; charset=utf-8", emailsJSON_);
  }
  return Answer(w, 404, "application/json", R"({"message":"Not Found"})");
}

}  // namespace brimoth::auth::testing
