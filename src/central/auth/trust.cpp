/*
 * Turns requests on a workspace's trust chain into repository calls and the outcomes into HTTP
 * answers. A read checks the session, the id and from_seq, then fetches one page. An append first
 * settles who appends and keeps that choice as a function, then checks the id, finds the entry in
 * the body and calls the function. The entry is passed on as a view, so the request body must stay
 * unchanged until the handler returns.
 */
#include "src/central/auth/trust.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <optional>

#include "src/central/api/api.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/errors.hpp"
#include "src/trust/code.hpp"

namespace brimoth::auth {
namespace {

// The first value of query parameter `name`, decoded as a form ("+" is a blank); nullopt when
// absent or when the query does not parse.
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view name) {
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params) {
    // The key is decoded before the comparison, so "from%5Fseq" matches "from_seq" too.
    if (p.key.decode(opts) != name) continue;
    // A bare "?from_seq" gives "", which getTrust treats like an absent parameter.
    if (!p.has_value) return std::string();
    return p.value.decode(opts);
  }
  return std::nullopt;
}

// A base-10 integer of at most 64 bits with an optional sign, not negative.
std::optional<std::int64_t> parseFromSeq(std::string_view text) {
  bool negative = false;
  // std::from_chars takes a '-' but no '+', so the sign is handled here.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Without this check "+-5" would pass: once the '+' is gone, from_chars would accept "-5" and
  // return a negative number.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Only digits are left, so what fails here is overflow, such as 9223372036854775808.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "-0" is accepted as 0, while "-5" is refused.
  if (negative && v != 0) return std::nullopt;
  return v;
}

void writeAppendAnswer(net::ResponseWriter& w, int status, const AppendResult& result) {
  w.Header().Set("Content-Type", std::string(api::kContentTypeJSON));
  w.WriteHeader(status);
  w.Write(api::AppendResponse{result.Seq, result.Head}.JSON() + "\n");
}

}  // namespace

Result<std::string_view> extractEntry(std::string_view body) {
  // A wrapped entry wins over a bare one. When `entry` is absent or empty, the body still gets its
  // chance as a bare entry below.
  if (auto wrapped = api::ReadRecord(body, {"entry"})) {
    auto raw = wrapped->Raw("entry");
    if (raw && !raw->empty()) return *raw;
  }
  auto bare = api::ReadRecord(body, {"ws"});
  if (!bare) return trust::Refuse(trust::kJSON);
  auto ws = bare->Text("ws");
  // Refuses a `ws` that is not text, is absent or is empty, in that order, so the optional is read
  // only when it holds a value.
  if (!ws || !*ws || (*ws)->empty()) return trust::Refuse(trust::kJSON);
  return body;
}

bool isTrustPath(std::string_view path) {
  // "/api/v1/workspaces/w1/trust" loses 7 characters here and 12 below, leaving "w1/trust"; the
  // slash is at 2 and the rest is "/trust".
  if (path.size() >= 7 && path.starts_with("/api/v1")) path.remove_prefix(7);
  // Exactly "", "workspaces", a non-empty id, "trust".
  if (!path.starts_with("/workspaces/")) return false;
  path.remove_prefix(12);
  const std::size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  // The whole rest is compared, so "/trust/" and "/trust/genesis" do not match.
  return path.substr(slash) == "/trust";
}

void writeTrustError(net::ResponseWriter& w, int status, std::string_view code) {
  api::WriteErrorNoLineEnd(w, status, code, "trust." + std::string(code));
}

void writeGenesisConflict(net::ResponseWriter& w, std::string_view head) {
  boost::json::object err;
  err["args"] = boost::json::object();
  err["code"] = "conflict";
  err["msg_key"] = "trust.conflict";
  boost::json::object body;
  body["error"] = std::move(err);
  body["head"] = head;
  api::WriteJSON(w, 409, body);
}

void trustEndpoints::getTrust(net::ResponseWriter& w, net::Request& r) const {
  auto user = authenticate(r, w);
  if (!user) return writeError(w, 401, "unauthenticated");
  const std::string ws(r.Param("ws"));
  // Comes after the session check, so a caller who is not signed in gets 401 whatever the id.
  if (ws.empty() || !api::StorableText(ws)) return writeError(w, 404, "not_found");

  std::int64_t from_seq = 0;
  if (auto text = queryValue(r.raw_query, "from_seq"); text && !text->empty()) {
    auto parsed = parseFromSeq(*text);
    if (!parsed) return writeError(w, 400, "request");
    from_seq = *parsed;
  }

  auto page = repo->GetTrustEntries(r.ctx, ws, user->ID, from_seq, kTrustPageSize);
  if (!page) {
    if (page.error().Is(ErrNotFound)) return writeError(w, 404, "not_found");
    return writeStorageError(w, r, page.error());
  }
  // The JSON is built before the status is written, so a failure here can still be answered as an
  // error.
  auto body = api::TrustListResponse{std::move(page->Entries), page->NextSeq}.JSON();
  if (!body) return writeStorageError(w, r, body.error());
  w.Header().Set("Content-Type", std::string(api::kContentTypeJSON));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*body + "\n");
}

void trustEndpoints::appendEntry(net::ResponseWriter& w, net::Request& r, bool genesis) const {
  const std::string ws(r.Param("ws"));

  // Who appends: a verified approver node of this very workspace, or a signed-in member.
  std::function<Result<AppendResult>(std::string_view entry)> append;
  // A request that carries node authentication is judged by that alone: when it is refused, the
  // web session is not tried. Nodes cannot create the genesis entry.
  if (nodeauth::Present(r)) {
    if (genesis || !verifyNode || nodeTrust == nullptr) {
      return writeError(w, 401, "unauthenticated");
    }
    auto node = verifyNode(r.ctx, r);
    if (!node) {
      if (node.error().Is(nodeauth::ErrRejected)) return writeError(w, 401, "unauthenticated");
      return writeStorageError(w, r, node.error());
    }
    // The node is genuine but belongs to another workspace, and gets the same answer as a rejected
    // one.
    if (node->WorkspaceID != ws) return writeError(w, 401, "unauthenticated");
    append = [&](std::string_view entry) {
      return nodeTrust->AppendNodeTrustEntry(r.ctx, ws, entry, clock);
    };
  } else {
    auto user = authenticate(r, w);
    if (!user) return writeError(w, 401, "unauthenticated");
    // user_id is copied because `user` ends with this block, before `append` is called. The rest
    // is captured by reference and lives until the handler returns.
    append = [&, user_id = user->ID](std::string_view entry) {
      return repo->AppendTrustEntry(r.ctx, ws, user_id, entry, genesis, clock);
    };
  }
  if (ws.empty() || !api::StorableText(ws)) return writeError(w, 404, "not_found");

  // A body of 1048577 bytes loses its last byte. An object cut short is no longer valid JSON.
  const std::string_view body = std::string_view(r.body).substr(0, kMaxTrustBody);
  auto entry = extractEntry(body);
  if (!entry) return writeTrustError(w, 400, "trust_json");

  auto result = append(*entry);
  if (!result) {
    const Error& err = result.error();
    // Known refusals are matched first; what none of them claims is answered as a storage error.
    if (err.Is(ErrNotFound)) return writeError(w, 404, "not_found");
    // The account was deleted since its session was checked.
    if (err.Is(ErrUnauthenticated)) return writeError(w, 401, "unauthenticated");
    if (err.Is(ErrTrustLimitExceeded)) return writeError(w, 400, "limit_exceeded");
    if (const auto* conflict = err.As<ErrGenesisConflict>()) {
      return writeGenesisConflict(w, conflict->Head);
    }
    if (auto code = trust::CodeOf(err)) return writeTrustError(w, 400, code->text);
    return writeStorageError(w, r, err);
  }
  // A replay skips the hooks, so sending the same entry again does not repeat the push or mails.
  if (result->Replay) return writeAppendAnswer(w, 200, *result);

  // The entry is committed. Its push and mails must not die with the request (a client that
  // went away, a shutdown drain that ran out), so they run detached under a limit of their own,
  // still before the answer.
  auto [hook_ctx, cancel] = WithTimeout(WithoutCancel(r.ctx), kAfterAppendLimit);
  // The client waits for this call, but its outcome is not read, so the answer stays 201.
  hooks->AfterAppend(hook_ctx, ws, result->Head, result->Seq, *entry);
  cancel();
  writeAppendAnswer(w, 201, *result);
}

}  // namespace brimoth::auth
