// The answer writers of the CLI sign-in service (internal to src/central/cliauth). Bodies are
// written by hand: objects built as maps go out with their members in byte order of the names,
// records in declaration order, stored JSON (a node's info) embedded compactly as stored, and
// <, > and & inside strings as \u003c, \u003e and \u0026.
#pragma once

#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/db/types.hpp"
#include "src/net/http.hpp"

namespace brimoth::cliauth::detail {

// Appends a JSON string, HTML-safe.
void Str(std::string& out, std::string_view s);
// Appends `"name":` (with a leading comma unless `first`).
void Name(std::string& out, std::string_view name, bool first = false);
// RFC 3339 with the server's zone offset, or null.
void TimeOrNull(std::string& out, const db::Timestamp& t);
// Stored JSON embedded as it is; null when nothing is stored.
void Embedded(std::string& out, const db::Json& json);

// 200-style answer: Content-Type application/json, `status`, the body and a line end; no
// Cache-Control.
void writeJSON(net::ResponseWriter& w, int status, std::string_view body);
// The error envelope {"error":{"args":{},"code":…,"msg_key":…}}, no-store.
void writeJSONError(net::ResponseWriter& w, int status, std::string_view code,
                    std::string_view msg_key);

void badRequest(net::ResponseWriter& w);
void unauthorized(net::ResponseWriter& w);
void forbidden(net::ResponseWriter& w);  // not a member: "errors.forbidden"
void notFound(net::ResponseWriter& w);
void conflict(net::ResponseWriter& w);
void internalError(net::ResponseWriter& w);

}  // namespace brimoth::cliauth::detail
