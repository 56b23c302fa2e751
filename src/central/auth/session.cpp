/*
 * Web sessions travel in a cookie that holds a random id and an HMAC over it, while storage knows
 * the session only by the SHA-256 of that id. A new session is stored first and then handed to the
 * browser. Authentication and logout both check the MAC before they touch storage, so a made-up
 * cookie costs no query. A successful authentication also moves the expiry forward, in storage and
 * in the cookie, up to a fixed cap.
 */
#include "src/central/auth/session.hpp"

#include <string>

#include "src/base/crypto.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/net/cookie.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::auth {

namespace {

// Cookies with an id of another length are refused, so a change here ends every session already
// issued.
constexpr size_t kSessionIDSize = 32;

crypto::Digest Hash(BytesView id) { return crypto::Sha256(id); }

BytesView View(const crypto::Digest& d) { return BytesView(d.data(), d.size()); }

}  // namespace

// With sign-in on day 0, use on day 10 gives day 40, while use on day 70 gives day 90, not 100.
Time sessionExpiry(Time now, Time createdAt) {
  Time sliding = now + kSessionLifetime;
  Time cap = createdAt + kSessionCap;
  return sliding < cap ? sliding : cap;
}

void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               std::optional<Time> expires, std::int64_t maxAge) {
  std::string c;
  c.reserve(name.size() + value.size() + 112);
  c.append(name).append("=").append(value).append("; Path=/");
  if (expires) c.append("; Expires=").append(FormatHTTPDate(*expires));
  if (maxAge > 0) {
    c.append("; Max-Age=").append(std::to_string(maxAge));
  } else if (maxAge < 0) {
    c.append("; Max-Age=0");
  }
  c.append("; HttpOnly; Secure; SameSite=Lax");
  w.Header().Add("Set-Cookie", std::move(c));
}

void clearCookie(net::ResponseWriter& w, std::string_view name) {
  setCookie(w, name, "", std::nullopt, -1);
}

// The MAC covers the raw id bytes, not their encoded text; sessionID undoes this form.
std::string Auth::Impl::cookieValue(BytesView id) const {
  crypto::Digest mac = crypto::HmacSha256(AsBytes(key_.Reveal()), id);
  return sig::Encode(id) + "." + sig::Encode(View(mac));
}

Result<Bytes> Auth::Impl::sessionID(std::string_view cookie) const {
  size_t dot = cookie.find('.');
  if (dot == std::string_view::npos || cookie.find('.', dot + 1) != std::string_view::npos) {
    return Fail(ErrUnauthenticated);
  }
  auto id = sig::Decode(cookie.substr(0, dot));
  if (!id || id->size() != kSessionIDSize) return Fail(ErrUnauthenticated);
  auto mac = sig::Decode(cookie.substr(dot + 1));
  if (!mac) return Fail(ErrUnauthenticated);
  crypto::Digest want = crypto::HmacSha256(AsBytes(key_.Reveal()), *id);
  // The lengths are compared first, and the constant-time comparison keeps the response time from
  // telling how many bytes matched.
  if (mac->size() != want.size() || !crypto::ConstantTimeEqual(*mac, View(want))) {
    return Fail(ErrUnauthenticated);
  }
  return std::move(*id);
}

Status Auth::Impl::newSession(const Context& ctx, net::ResponseWriter& w,
                              std::string_view user_id) {
  Bytes id = crypto::RandomBytes(kSessionIDSize);
  Time now = clock_->Now();
  crypto::Digest hash = Hash(id);
  Session s{Bytes(hash.begin(), hash.end()), std::string(user_id), now, sessionExpiry(now, now)};
  BRIMOTH_RETURN_IF_ERROR(repo_->CreateSession(ctx, s));
  setCookie(w, kSessionCookie, cookieValue(id), s.ExpiresAt, kSessionLifetime.count());
  return Ok();
}

Result<User> Auth::Impl::authenticate(const net::Request& r, net::ResponseWriter& w) {
  std::optional<std::string_view> cookie = net::FindCookie(r.headers, kSessionCookie);
  if (!cookie) return Fail(ErrUnauthenticated);
  auto id = sessionID(*cookie);
  if (!id) return Fail(ErrUnauthenticated);
  crypto::Digest hash = Hash(*id);
  auto found = repo_->GetSession(r.ctx, View(hash));
  if (!found) return Fail(ErrUnauthenticated);
  const Session& s = found->Session;
  Time now = clock_->Now();
  // The cap is checked apart from the stored expiry, a creation time in the future is refused, and
  // the expiry instant itself is already too late.
  if (!(s.CreatedAt <= now && now < s.ExpiresAt && now < s.CreatedAt + kSessionCap)) {
    return Fail(ErrUnauthenticated);
  }
  Time expires = sessionExpiry(now, s.CreatedAt);
  if (!repo_->RefreshSession(r.ctx, View(hash), now, expires)) return Fail(ErrUnauthenticated);
  // The checks above leave `expires` after `now`, but with under a second left this rounds down to
  // 0, and setCookie then sends Expires without Max-Age.
  auto maxAge = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  setCookie(w, kSessionCookie, *cookie, expires, maxAge);
  User u;
  u.ID = std::move(found->User.ID);
  u.Email = std::move(found->User.Email);
  return u;
}

Result<User> Auth::Authenticate(const net::Request& r, net::ResponseWriter& w) {
  return impl_->authenticate(r, w);
}

void Auth::Impl::logout(net::ResponseWriter& w, net::Request& r) {
  std::optional<std::string_view> cookie = net::FindCookie(r.headers, kSessionCookie);
  if (!cookie) return writeError(w, 401, "unauthenticated");
  auto id = sessionID(*cookie);
  if (!id) return writeError(w, 401, "unauthenticated");
  // A correct MAC is enough: a session storage no longer knows is simply gone already.
  if (Status st = repo_->DeleteSession(r.ctx, View(Hash(*id))); !st) {
    return writeStorageError(w, r, st.error());
  }
  // Reached only once storage reports success; after a failure the browser keeps its cookie and
  // can retry the logout.
  clearCookie(w, kSessionCookie);
  w.WriteHeader(204);
}

}  // namespace brimoth::auth
