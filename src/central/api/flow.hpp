// What the approval flows (command-line sign-in, enrollment) answer with, and the gate of their
// state-changing console calls. Both flows write their bodies by hand and refuse with the same
// envelope and the same fixed errors, so the pieces live here once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.hpp"
#include "src/central/api/request.hpp"
#include "src/net/http.hpp"

namespace brimoth::api::flow {

// Appends a JSON string with <, > and & written as \u003c, \u003e and \u0026.
void Str(std::string& out, std::string_view s);
// Appends `"name":` (with a leading comma unless `first`).
void Name(std::string& out, std::string_view name, bool first = false);

// `body` and a line end, Content-Type application/json, `status`; no Cache-Control.
void writeJSON(net::ResponseWriter& w, int status, std::string body);

// The error envelope {"error":{"args":{},"code":…,"msg_key":…}} (members in byte order of the
// names) and a line end, Content-Type application/json, Cache-Control no-store.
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
void internalError(net::ResponseWriter& w, const Error& err);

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

}  // namespace brimoth::api::flow
