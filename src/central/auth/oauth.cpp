// Provider sign-in: the start and callback routes, the pending attempts and start buckets, and
// the code exchange with GitHub and Google.
#include <boost/json/parser.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>

#include "src/central/api/client_address.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/id.hpp"
#include "src/central/auth/idtoken.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/central/auth/session.hpp"
#include "src/net/cookie.hpp"
#include "src/net/mediatype.hpp"
#include "src/net/query.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptLifetime = 600s;
// Provider answers are read up to this many bytes.
constexpr std::size_t kMaxProviderAnswer = 1u << 20;

std::string_view Scopes(std::string_view provider) {
  return provider == "google" ? "openid email profile" : "read:user user:email";
}

// Every byte but the unreserved ones escaped: right for a query and for a form body alike
// (a "+" in a secret stays a "+").
std::string Escape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  out += Escape(name);
  out += '=';
  out += Escape(value);
}

void Redirect(net::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(302);
}

// ErrProviderAuthenticationFailed with the reason (and its cause) beside it, for the log
// records of callers; never shown to the browser.
Error ProviderFailure(std::string_view why, std::optional<Error> cause = std::nullopt) {
  std::vector<Error> causes{ErrProviderAuthenticationFailed};
  if (cause) causes.push_back(std::move(*cause));
  return Error::WithCauses(
      std::string(ErrProviderAuthenticationFailed.Message()) + ": " + std::string(why),
      std::move(causes));
}

// The first JSON value of `body`; whatever follows it is not read.
std::optional<boost::json::value> FirstValue(std::string_view body) {
  boost::json::parser p;
  boost::json::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // This parser takes one complete text: a value cut short is an error here.
  if (ec) return std::nullopt;
  return p.release();
}

// A JSON boolean member of a provider answer: absent or null is false, any other type an
// unreadable answer.
std::optional<bool> Flag(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = FindMemberFold(o, name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->as_bool();
}
std::optional<std::string> TextMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = FindMemberFold(o, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::string Auth::Impl::redirectURI(std::string_view provider) const {
  return origin_ + "/api/v1/auth/" + std::string(provider) + "/callback";
}

Result<std::string> Auth::Impl::safeNext(std::string_view next) const {
  auto resolved = SafeNext(origin_, next);
  if (!resolved) return Fail(ErrProviderAuthenticationFailed);
  return std::move(*resolved);
}

bool Auth::Impl::allowStartIP(std::string_view address, Time now) {
  MutexLock lk(mu_);
  return ipLimiters_.Allow(address, now);
}

void Auth::Impl::expireAttemptsLocked(Time now) { attempts_.ExpireUntil(now); }

void Auth::Impl::addAttemptLocked(const crypto::Digest& key, attempt a, Time expires) {
  std::optional<attempt> dropped = attempts_.Insert(key, std::move(a), expires, maxAttempts_);
  if (dropped && !dropped->linkUser.empty()) {
    if (auto c = changes_.Take(dropped->changeHash)) forgetChangeLocked(c->value);
  }
}

Result<attempt> Auth::Impl::consumeAttempt(std::string_view state, std::string_view provider,
                                           std::string_view binding, Time now) {
  const crypto::Digest key = SecretKey(state);
  MutexLock lk(mu_);
  const auto* held = attempts_.Find(key);
  // A refused callback leaves the attempt for the browser that holds the right binding.
  if (held == nullptr || held->value.provider != provider || !held->value.binding.Equal(binding) ||
      !(now < held->expires)) {
    return Fail(ErrProviderAuthenticationFailed);
  }
  return std::move(*attempts_.Take(key));
}

void Auth::Impl::oauthStart(net::ResponseWriter& w, net::Request& r) {
  const std::string provider(r.Param("provider"));
  auto p = providers_.find(provider);
  if (p == providers_.end() || (provider != "github" && provider != "google")) {
    return writeError(w, 404, "provider");
  }
  const Time now = clock_->Now();
  const std::string client = api::ClientKey(r);
  if (!allowStartIP(client, now)) return writeError(w, 429, "rate_limited");
  auto next = safeNext(net::QueryValue(r.raw_query, "next"));
  if (!next) return writeError(w, 400, "request");

  const std::string state = NewOpaqueSecret();
  attempt a;
  a.provider = provider;
  a.next = std::move(*next);
  a.verifier = secret::Secret(NewOpaqueSecret());
  a.binding = secret::Secret(NewOpaqueSecret());
  a.address = client;
  const std::string codeChallenge = CodeChallenge(a.verifier);
  const secret::Secret binding = a.binding;
  const Time expires = now + kAttemptLifetime;
  {
    MutexLock lk(mu_);
    expireAttemptsLocked(now);
    addAttemptLocked(SecretKey(state), std::move(a), expires);
  }

  setCookie(w, kBindingCookie, binding.Reveal(), expires, kBindingLifetime.count());
  Redirect(w, authorizationURL(provider, p->second, state, codeChallenge));
}

std::string Auth::Impl::authorizationURL(std::string_view provider, const Provider& p,
                                         std::string_view state,
                                         std::string_view codeChallenge) const {
  std::string query;
  AppendParam(query, "response_type", "code");
  AppendParam(query, "client_id", p.ClientID);
  AppendParam(query, "redirect_uri", redirectURI(provider));
  AppendParam(query, "scope", Scopes(provider));
  AppendParam(query, "state", state);
  AppendParam(query, "code_challenge", codeChallenge);
  AppendParam(query, "code_challenge_method", "S256");
  if (provider == "google") AppendParam(query, "nonce", state);
  const std::string& base = p.AuthURL;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

void Auth::Impl::oauthCallback(net::ResponseWriter& w, net::Request& r) {
  const std::string provider(r.Param("provider"));
  if (!providers_.contains(provider)) return writeError(w, 404, "provider");
  auto cookie = net::FindCookie(r.headers, kBindingCookie);
  if (!cookie) return writeError(w, 400, "oauth");
  const std::string state = net::QueryValue(r.raw_query, "state");
  const Time now = clock_->Now();
  auto a = consumeAttempt(state, provider, *cookie, now);
  if (!a) return writeError(w, 400, "oauth");

  // The attempt is used up: from here on every answer clears the binding.
  clearCookie(w, kBindingCookie);
  const std::string code = net::QueryValue(r.raw_query, "code");
  if (!net::QueryValue(r.raw_query, "error").empty() || code.empty()) {
    return writeError(w, 400, "oauth");
  }
  auto who = exchange(r.ctx, provider, code, state, *a);
  if (!who) {
    if (who.error().Is(ErrVerifiedEmailRequired)) return writeError(w, 403, "verified_email");
    return writeError(w, 400, "oauth");
  }
  // Storage could not hold such an identity, so it is an unusable answer like any other.
  if (!api::StorableText(who->Subject) || !api::StorableText(who->Email)) {
    return writeError(w, 400, "oauth");
  }

  if (!a->linkUser.empty()) return finishLink(w, r, *cookie, *a, *who);

  std::string user_id;
  auto found = repo_->FindIdentity(r.ctx, who->Provider, who->Subject);
  if (found) {
    // The stored identity's e-mail is kept as it was.
    user_id = found->User.ID;
  } else if (const auto* deleted = found.error().As<ErrAccountDeleted>()) {
    // Within the grace period the account can be taken back, through a token instead of a
    // session.
    if (now - deleted->DeletedAt >= kDeleteGrace) return writeError(w, 401, "unauthenticated");
    const std::string token = issueRecoveryToken(deleted->User.ID, a->next);
    return Redirect(w, origin_ + "/recover?token=" + Escape(token));
  } else if (!found.error().Is(ErrNotFound)) {
    return writeStorageError(w, r, found.error());
  } else {
    auto taken = repo_->FindEmail(r.ctx, who->Email);
    if (taken) return writeError(w, 409, "existing_provider");
    if (const auto* gone = taken.error().As<ErrAccountDeleted>()) {
      // A deleted account keeps its e-mail through the grace period: a second account holding
      // it would leave the first one unrecoverable.
      if (now - gone->DeletedAt < kDeleteGrace) return writeError(w, 409, "existing_provider");
    } else if (!taken.error().Is(ErrNotFound)) {
      return writeStorageError(w, r, taken.error());
    }
    User u{NewID("u_", now), who->Email, "", ""};
    Identity i{NewID("idn_", now), u.ID, who->Provider, who->Subject, who->Email};
    auto made = repo_->CreateAccount(r.ctx, u, i);
    if (!made) {
      if (made.error().Is(ErrAccountConflict)) return writeError(w, 409, "existing_provider");
      return writeStorageError(w, r, made.error());
    }
    user_id = made->ID;
  }

  if (auto made = repo_->EnsureWorkspace(r.ctx, user_id); !made) {
    return writeStorageError(w, r, made.error());
  }
  if (Status st = newSession(r.ctx, w, user_id); !st) return writeStorageError(w, r, st.error());
  Redirect(w, a->next);
}

Result<providerIdentity> Auth::Impl::exchange(const Context& ctx, std::string_view provider,
                                              std::string_view code, std::string_view state,
                                              const attempt& a) {
  const Provider& p = providers_.find(provider)->second;

  // Redeem the code, the credentials in the body.
  net::ClientRequest req;
  req.method = "POST";
  req.url = p.TokenURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  AppendParam(req.body, "grant_type", "authorization_code");
  AppendParam(req.body, "code", code);
  AppendParam(req.body, "redirect_uri", redirectURI(provider));
  AppendParam(req.body, "code_verifier", a.verifier.Reveal());
  AppendParam(req.body, "client_id", p.ClientID);
  AppendParam(req.body, "client_secret", p.ClientSecret.Reveal());
  req.max_body_bytes = kMaxProviderAnswer;
  auto answer = client_->Do(ctx, req);
  if (!answer) return Fail(ProviderFailure("token request failed", answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return Fail(ProviderFailure("token answer status"));
  }
  // A body cut at the read limit is judged by what was read: only a value it cut short fails.
  std::string access_token, id_token;
  const std::string type = net::ParseMediaType(answer->headers.Get("Content-Type")).value_or("");
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    access_token = net::QueryValue(answer->body, "access_token");
    id_token = net::QueryValue(answer->body, "id_token");
  } else {
    auto record = api::ReadRecord(answer->body, {"access_token", "id_token"});
    if (!record) return Fail(ProviderFailure("token answer unreadable"));
    auto at = record->Text("access_token");
    if (!at) return Fail(ProviderFailure("token answer unreadable"));
    access_token = at->value_or("");
    // The ID token counts only as a text.
    auto it = record->Text("id_token");
    if (it && *it) id_token = std::move(**it);
  }
  if (access_token.empty()) return Fail(ProviderFailure("no access token"));
  const secret::Secret token(std::move(access_token));

  if (provider == "google") {
    // The key set is fetched afresh each time, and a browser that gives up does not cut the
    // fetch short; the client's own time limit still bounds it.
    net::ClientRequest keys_req;
    keys_req.url = p.JWKSURL;
    keys_req.max_body_bytes = kMaxProviderAnswer;
    auto keys_answer = client_->Do(WithoutCancel(ctx), keys_req);
    if (!keys_answer) return Fail(ProviderFailure("key set request failed", keys_answer.error()));
    if (keys_answer->status != 200 || keys_answer->body_cut) {
      return Fail(ProviderFailure("key set answer"));
    }
    auto keys = KeySet::Parse(keys_answer->body);
    if (!keys) return Fail(ProviderFailure("key set unreadable", keys.error()));
    auto claims =
        VerifyIDToken(id_token, *keys, IDTokenCheck{p.Issuer, p.ClientID, state, clock_->Now()});
    if (!claims) return Fail(ProviderFailure("id token refused", claims.error()));
    if (!claims->EmailVerified || claims->Email.empty()) return Fail(ErrVerifiedEmailRequired);
    if (claims->Subject.empty()) return Fail(ProviderFailure("empty subject"));
    return providerIdentity{std::string(provider), std::move(claims->Subject),
                            std::move(claims->Email)};
  }

  auto user = getJSON(ctx, p.UserURL, token);
  if (!user) return Fail(user.error());
  // A 64-bit integer; null (or no member) reads as 0, any other value is unreadable.
  std::int64_t id = 0;
  if (user->is_object()) {
    const boost::json::value* v = FindMemberFold(user->as_object(), "id");
    if (v != nullptr && v->is_int64()) {
      id = v->as_int64();
    } else if (v != nullptr && !v->is_null()) {
      return Fail(ProviderFailure("user id unreadable"));
    }
  } else if (!user->is_null()) {
    return Fail(ProviderFailure("user unreadable"));
  }
  if (id <= 0) return Fail(ProviderFailure("no user id"));

  auto emails = getJSON(ctx, p.EmailsURL, token);
  if (!emails) return Fail(emails.error());
  if (!emails->is_array() && !emails->is_null()) {
    return Fail(ProviderFailure("e-mail list unreadable"));
  }
  std::string chosen;
  bool found = false;
  if (emails->is_array()) {
    for (const boost::json::value& e : emails->as_array()) {
      if (e.is_null()) continue;
      if (!e.is_object()) return Fail(ProviderFailure("e-mail list unreadable"));
      auto email = TextMember(e.as_object(), "email");
      auto primary = Flag(e.as_object(), "primary");
      auto verified = Flag(e.as_object(), "verified");
      if (!email || !primary || !verified) return Fail(ProviderFailure("e-mail list unreadable"));
      if (!found && *primary && *verified && !email->empty()) {
        chosen = std::move(*email);
        found = true;
      }
    }
  }
  if (!found) return Fail(ErrVerifiedEmailRequired);
  return providerIdentity{std::string(provider), std::to_string(id), std::move(chosen)};
}

Result<boost::json::value> Auth::Impl::getJSON(const Context& ctx, std::string_view url,
                                               const secret::Secret& token) {
  net::ClientRequest req;
  req.url = std::string(url);
  req.headers.Set("Authorization", "Bearer " + token.Reveal());
  req.headers.Set("Accept", "application/json");
  req.max_body_bytes = kMaxProviderAnswer;
  auto answer = client_->Do(ctx, req);
  if (!answer) return Fail(ProviderFailure("provider request failed", answer.error()));
  if (answer->status != 200) return Fail(ProviderFailure("provider answer status"));
  auto v = FirstValue(answer->body);
  if (!v) return Fail(ProviderFailure("provider answer unreadable"));
  return std::move(*v);
}

}  // namespace brimoth::auth
