// What the approval flows (command-line sign-in, enrollment) share: the answers they write, the
// gate of their state-changing console calls, the checks a poll and a console call make before
// storage is asked, and the way their routes are mounted. Both flows write their bodies by hand
// and refuse with the same envelope and the same fixed errors, so the pieces live here once.
//
// Everything here is stateless and safe on any thread; a writer or request passed in is used
// only for the length of the call.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"
#include "src/central/api/request.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"

namespace brimoth::api::flow {

// Appends a JSON string with <, > and & written as \u003c, \u003e and \u0026.
void Str(std::string& out, std::string_view s);
// Appends `"name":` (with a leading comma unless `first`).
void Name(std::string& out, std::string_view name, bool first = false);

// `body` and a line end, Content-Type application/json, `status`; no Cache-Control.
void writeJSON(net::ResponseWriter& w, int status, std::string body);

// The flows' error answer: WriteErrorSorted, {"error":{"args":{},"code":…,"msg_key":…}} and a
// line end, Content-Type application/json, Cache-Control no-store.
void writeJSONError(net::ResponseWriter& w, int status, std::string_view code,
                    std::string_view msg_key);

// The fixed errors, each its code with the msg_key "errors.<code in lower case>".
void badRequest(net::ResponseWriter& w);     // 400 BAD_REQUEST
void unauthorized(net::ResponseWriter& w);   // 401 UNAUTHORIZED
void forbidden(net::ResponseWriter& w);      // 403 FORBIDDEN
void notFound(net::ResponseWriter& w);       // 404 NOT_FOUND
void conflict(net::ResponseWriter& w);       // 409 CONFLICT
void internalError(net::ResponseWriter& w);  // 500 INTERNAL_ERROR ("errors.internal")
// The same, with `err` noted for the server-error record.
void internalError(net::ResponseWriter& w, net::Request& r, const Error& err);

// A failed read of one stored record: 404 when `err` is `not_found` (the store's "no such
// record", a layer above this one), else 500 with `err` noted.
void notFoundOrInternal(net::ResponseWriter& w, net::Request& r, const Error& err,
                        const Error& not_found);

// 200 {"status":status}.
void writeStatus(net::ResponseWriter& w, std::string_view status);

// The fixed part of what a machine is handed when it starts a flow.
struct Start {
  std::string_view id_member;  // the request id's member name; sorts before "expires_in"
  std::chrono::seconds expires_in;
  int interval = 0;       // seconds the machine waits between polls
  std::string_view page;  // the console page that takes the code: "/activate"
};
// 200 {id_member:id,"expires_in":…,"interval":…,"poll_secret":…,"user_code":…,
// "verify_url":console+page,"verify_url_complete":console+page+"?code="+user_code}.
void writeStarted(net::ResponseWriter& w, const Start& start, std::string_view console,
                  std::string_view id, std::string_view poll_secret, std::string_view user_code);

// Whether `presented` is the poll secret whose SHA-256 is `stored`; else 401 is written. All 32
// bytes are compared whatever they hold, so a wrong secret learns nothing from the time taken.
bool checkPollSecret(net::ResponseWriter& w, std::string_view presented, BytesView stored);

// The id a console call names in its path parameter `name`: nullopt after 400 when it is empty,
// or after 404 when it is not storable text (so no stored record can have it).
std::optional<std::string> idParam(net::ResponseWriter& w, const net::Request& r,
                                   std::string_view name);

// The rest of a console call that does one thing to the record its path names, once its gate
// has passed: idParam(name), then `act(id)` (a Result or Status): 200 {"status":"ok"}, 404 when
// it fails with `not_found`, else 500.
template <class Act>
void actOnID(net::ResponseWriter& w, net::Request& r, std::string_view name, const Error& not_found,
             Act act) {
  const std::optional<std::string> id = idParam(w, r, name);
  if (!id) return;
  if (auto done = act(*id); !done) return notFoundOrInternal(w, r, done.error(), not_found);
  writeStatus(w, "ok");
}

// The identity service's web-session check as the flows use it: the signed-in user (ID and
// Email only), or an error when the request carries no valid web session. The user record is
// the identity service's, a layer above this one, so it is a parameter here; the identity layer
// names the port (auth::WebAuthenticator).
template <class User>
class SessionAuthenticator {
 public:
  virtual ~SessionAuthenticator() = default;
  virtual Result<User> Authenticate(net::Request& r, net::ResponseWriter& w) = 0;
};

// The gate of a state-changing console call: the Origin must name `console` (the public console
// URL, trailing "/" removed), else 403 FORBIDDEN "errors.csrf"; then `auth` must find a web
// session, else (also without `auth`) 401. The user, or nullopt with the refusal written.
template <class User>
std::optional<User> checkWebSessionAndOrigin(SessionAuthenticator<User>* auth,
                                             std::string_view console, net::ResponseWriter& w,
                                             net::Request& r) {
  if (!OriginMatchesConsole(r, console)) {
    writeJSONError(w, 403, "FORBIDDEN", "errors.csrf");
    return std::nullopt;
  }
  if (auth == nullptr) {
    unauthorized(w);
    return std::nullopt;
  }
  Result<User> user = auth->Authenticate(r, w);
  if (!user) {
    unauthorized(w);
    return std::nullopt;
  }
  return std::move(*user);
}

// --- routes ---------------------------------------------------------------------------------

// The middleware in front of a route under one prefix ("" or "/api/v1"). It is built once for
// each prefix, so a limiter that keys the two routes differently can be given; empty: none.
using PrefixLimit = std::function<net::Middleware(std::string_view prefix)>;

// The limit `make(*limiter, prefix)` builds, or none without a limiter (a flow runs unlimited
// when none is configured). The limiter is kept only as long as the limit.
template <class Limiter, class Make>
PrefixLimit LimitBy(const std::shared_ptr<Limiter>& limiter, Make make) {
  if (!limiter) return {};
  return
      [limiter, make = std::move(make)](std::string_view prefix) { return make(*limiter, prefix); };
}
// The same limit under both prefixes: `mw` of `limiter`, its arguments left empty.
template <class Limiter, class... Args>
PrefixLimit LimitBy(const std::shared_ptr<Limiter>& limiter,
                    net::Middleware (Limiter::*mw)(Args...)) {
  return LimitBy(limiter, [mw](Limiter& l, std::string_view) { return (l.*mw)(Args{}...); });
}

// One route of a service `S` as both prefixes carry it.
template <class S>
struct Route {
  std::string_view method;  // "GET", "POST", "PATCH", "DELETE"
  std::string_view path;    // below the prefix: "/cli/poll"
  void (S::*serve)(net::ResponseWriter&, net::Request&);
  PrefixLimit limit = {};
};

// Registers every route bare, then every route again under "/api/v1", each in the order given,
// serving through `self` (which must outlive the router). Middleware built from one limiter
// counts a bare route and its twin together.
template <class S>
void RegisterBothPrefixes(net::Router& router, S* self, std::initializer_list<Route<S>> routes) {
  for (std::string_view prefix : {"", "/api/v1"}) {
    for (const Route<S>& route : routes) {
      net::Handler h = [self, serve = route.serve](net::ResponseWriter& w, net::Request& r) {
        (self->*serve)(w, r);
      };
      if (route.limit) h = route.limit(prefix)(std::move(h));
      router.Handle(route.method, std::string(prefix) + std::string(route.path), std::move(h));
    }
  }
}

}  // namespace brimoth::api::flow
