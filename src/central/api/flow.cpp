/*
 * Builds small JSON bodies by appending to a string: Name and Str write the members, and writeJSON
 * adds the line end and sends the result. Errors take another path, through writeJSONError to
 * WriteErrorSorted. checkPollSecret and idParam write the refusal themselves, so a caller that
 * gets false or nullopt must return without writing an answer of its own. No state is kept between
 * calls.
 */
#include "src/central/api/flow.hpp"

#include "src/base/crypto.hpp"
#include "src/base/json_text.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/text.hpp"
#include "src/net/server_errors.hpp"

namespace brimoth::api::flow {

namespace {

bool NeedsHTMLSafe(std::string_view s) {
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') return true;
  }
  return false;
}

}  // namespace

void Str(std::string& out, std::string_view s) {
  // Marks where this string begins, so that text already in the buffer is neither scanned nor
  // escaped again.
  const size_t start = out.size();
  AppendJSONString(out, s);
  // Rarely needed: the string just written is made HTML-safe where it stands.
  if (!NeedsHTMLSafe(std::string_view(out).substr(start))) return;
  const std::string quoted = out.substr(start);
  out.resize(start);
  for (char c : quoted) AppendHTMLSafe(out, c);
}

void Name(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  Str(out, name);
  out += ':';
}

void writeJSON(net::ResponseWriter& w, int status, std::string body) {
  // The header has to be set before WriteHeader, which sends the status and headers off.
  w.Header().Set("Content-Type", std::string(kContentTypeJSON));
  w.WriteHeader(status);
  body += '\n';
  w.Write(body);
}

void writeJSONError(net::ResponseWriter& w, int status, std::string_view code,
                    std::string_view msg_key) {
  WriteErrorSorted(w, status, code, msg_key);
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
void internalError(net::ResponseWriter& w, net::Request& r, const Error& err) {
  // The error goes to the record only; the client gets the same fixed body as for other internal
  // errors.
  net::NoteServerError(r, err);
  internalError(w);
}

void notFoundOrInternal(net::ResponseWriter& w, net::Request& r, const Error& err,
                        const Error& not_found) {
  err.Is(not_found) ? notFound(w) : internalError(w, r, err);
}

void writeStatus(net::ResponseWriter& w, std::string_view status) {
  std::string body = "{";
  Name(body, "status", true);
  Str(body, status);
  body += '}';
  writeJSON(w, 200, std::move(body));
}

void writeStarted(net::ResponseWriter& w, const Start& start, std::string_view console,
                  std::string_view id, std::string_view poll_secret, std::string_view user_code) {
  // Shared by both links: with the page "/activate" and the code ABCD, the second ends in
  // /activate?code=ABCD.
  const std::string page = std::string(console) + std::string(start.page);
  std::string body = "{";
  // The members are written in name order, which holds as long as id_member sorts before
  // "expires_in".
  Name(body, start.id_member, true);
  Str(body, id);
  Name(body, "expires_in");
  body += std::to_string(start.expires_in.count());
  Name(body, "interval");
  body += std::to_string(start.interval);
  Name(body, "poll_secret");
  Str(body, poll_secret);
  Name(body, "user_code");
  Str(body, user_code);
  Name(body, "verify_url");
  Str(body, page);
  Name(body, "verify_url_complete");
  Str(body, page + "?code=" + std::string(user_code));
  body += '}';
  writeJSON(w, 200, std::move(body));
}

bool checkPollSecret(net::ResponseWriter& w, std::string_view presented, BytesView stored) {
  const crypto::Digest hash = crypto::Sha256(presented);
  // The length is tested first, so a stored value that is empty or cut short is refused and never
  // compared. That early exit depends on the stored value alone and tells nothing about the
  // presented secret.
  if (stored.size() != hash.size() || !crypto::ConstantTimeEqual(hash, stored)) {
    unauthorized(w);
    return false;
  }
  return true;
}

std::optional<std::string> idParam(net::ResponseWriter& w, const net::Request& r,
                                   std::string_view name) {
  // An owned copy, so the returned id does not depend on the request's storage.
  std::string id(r.Param(name));
  if (id.empty()) {
    badRequest(w);
    return std::nullopt;
  }
  if (!StorableText(id)) {
    notFound(w);
    return std::nullopt;
  }
  return id;
}

}  // namespace brimoth::api::flow
