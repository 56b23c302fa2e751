#include "src/central/cliauth/json.hpp"

#include "src/base/json_text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/api.hpp"

namespace brimoth::cliauth::detail {

void Str(std::string& out, std::string_view s) {
  std::string quoted;
  AppendJSONString(quoted, s);
  for (char c : quoted) api::AppendHTMLSafe(out, c);
}

void Name(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  Str(out, name);
  out += ':';
}

void TimeOrNull(std::string& out, const db::Timestamp& t) {
  if (!t.valid || t.infinity != db::Infinity::kFinite) {
    out += "null";
    return;
  }
  out += '"';
  out += FormatRFC3339NanoLocal(t.time);
  out += '"';
}

void Embedded(std::string& out, const db::Json& json) {
  if (json.empty()) {
    out += "null";
    return;
  }
  api::AppendCompactJSON(out, json.text);
}

void writeJSON(net::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", std::string(api::kContentTypeJSON));
  w.WriteHeader(status);
  std::string text(body);
  text += '\n';
  w.Write(text);
}

void writeJSONError(net::ResponseWriter& w, int status, std::string_view code,
                    std::string_view msg_key) {
  api::WriteError(w, status, code, msg_key, {},
                  {.order = api::MemberOrder::kByName,
                   .with_args = true,
                   .trailing_newline = true,
                   .content_type = api::kContentTypeJSON,
                   .no_store = true});
}

void badRequest(net::ResponseWriter& w) {
  writeJSONError(w, 400, "BAD_REQUEST", "errors.bad_request");
}
void unauthorized(net::ResponseWriter& w) {
  writeJSONError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
}
void forbidden(net::ResponseWriter& w) { writeJSONError(w, 403, "FORBIDDEN", "errors.forbidden"); }
void notFound(net::ResponseWriter& w) { writeJSONError(w, 404, "NOT_FOUND", "errors.not_found"); }
void conflict(net::ResponseWriter& w) { writeJSONError(w, 409, "CONFLICT", "errors.conflict"); }
void internalError(net::ResponseWriter& w) {
  writeJSONError(w, 500, "INTERNAL_ERROR", "errors.internal");
}

}  // namespace brimoth::cliauth::detail
