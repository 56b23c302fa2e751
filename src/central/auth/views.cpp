// The account, workspace and node views.
#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json_depth.hpp"
#include "src/base/json_text.hpp"
#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/internal/service.hpp"

namespace brimoth::auth {

namespace {

// Bodies are read up to this size; a longer one is cut here, not refused.
constexpr size_t kMaxBody = 1 << 20;

// A node seen this recently (or later than now) counts as online.
constexpr std::chrono::seconds kOnlineWindow{90};

// Whether `text` is one JSON value; documents from storage may nest deeply.
bool isJSON(std::string_view text) {
  // The error_code overload reports bad input without throwing. It also demands that the whole
  // text be one value, so empty text or trailing characters fail.
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, JSONParseOptions());  // only validity matters here
  return !ec;
}

// Needs no escaping, as a formatted timestamp holds no character that JSON strings must escape.
void appendTime(std::string& out, const std::optional<Time>& t) {
  if (!t) {
    out += "null";
    return;
  }
  out += '"';
  out += FormatRFC3339Nano(*t);
  out += '"';
}

// The NodeSummary list. Stored documents are passed through as they are, so this is written as
// text rather than through a JSON tree that would re-render their numbers.
std::string nodeSummaries(const std::vector<Node>& nodes, Time now) {
  std::string out = "[";
  for (const Node& n : nodes) {
    // The text is just "[" before the first node, so a longer one means a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"node_id\":";
    AppendJSONString(out, n.NodeID);
    out += ",\"name\":";
    AppendJSONString(out, n.Name);
    out += ",\"tags\":[";
    for (size_t i = 0; i < n.Tags.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, n.Tags[i]);
    }
    out += ']';
    // The document is spliced in raw, so a malformed one would break the whole list; it is left
    // out and the node still appears.
    if (!n.Info.empty() && isJSON(n.Info)) {
      out += ",\"info\":";
      out += n.Info;
    }
    if (!n.Version.empty()) {
      out += ",\"version\":";
      AppendJSONString(out, n.Version);
    }
    // A node last seen exactly 90 seconds ago is still online, one seen 91 seconds ago is not, and
    // one never seen is offline.
    bool online = n.LastSeenAt && *n.LastSeenAt >= now - kOnlineWindow;
    out += online ? ",\"online\":true" : ",\"online\":false";
    out += ",\"last_seen_at\":";
    appendTime(out, n.LastSeenAt);
    out += ",\"created_at\":";
    appendTime(out, n.CreatedAt);
    if (n.LastStatus && !n.LastStatus->empty() && isJSON(*n.LastStatus)) {
      out += ",\"last_status\":";
      out += *n.LastStatus;
    }
    out += '}';
  }
  out += ']';
  return out;
}

// writeJSON for a body already rendered as JSON text.
void writeJSONText(net::ResponseWriter& w, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  // Escaping the finished text character by character keeps its meaning, because <, > and & can
  // occur in valid JSON only inside strings.
  for (char c : json) api::AppendHTMLSafe(body, c);
  body += '\n';
  w.Header().Set("Content-Type", std::string(api::kContentTypeJSON));
  w.Header().Set("Cache-Control", "no-store");
  w.Write(body);
}

// ErrNotFound is 404 "not_found", anything else a storage failure.
void writeLookupError(net::ResponseWriter& w, net::Request& r, const Error& err) {
  if (err.Is(ErrNotFound)) return writeError(w, 404, "not_found");
  writeStorageError(w, r, err);
}

}  // namespace

void Auth::Impl::getMe(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  auto user = repo_->GetUser(r.ctx, session->ID);
  // A session whose user is gone gives 404 here. The reads after it treat every error as a storage
  // failure.
  if (!user) {
    return writeLookupError(w, r, user.error());
  }
  auto identities = repo_->Identities(r.ctx, session->ID);
  if (!identities) return writeStorageError(w, r, identities.error());
  auto workspaces = repo_->ListWorkspaces(r.ctx, session->ID);
  if (!workspaces) return writeStorageError(w, r, workspaces.error());
  writeJSON(w, MeResponseJSON(*user, *identities, *workspaces));
}

void Auth::Impl::patchMe(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  // The view copies nothing and points into r.body. An object cut off mid-value by the limit does
  // not parse and gets 400 "request".
  std::string_view body = std::string_view(r.body).substr(0, kMaxBody);
  auto rec = api::ReadRecord(body, {"locale"}, {.refuse_unknown = true});
  if (!rec) return writeError(w, 400, "request");
  auto locale = rec->Text("locale");
  // The order matters: first a failed read, then an absent value, and only then the text, which
  // may not be dereferenced before both are ruled out.
  if (!locale || !*locale || (**locale != "ko" && **locale != "en")) {
    return writeError(w, 400, "request");
  }
  if (Status st = repo_->UpdateLocale(r.ctx, session->ID, **locale); !st) {
    return writeLookupError(w, r, st.error());
  }
  // Read back after the update, so the answer shows the user as stored and not as requested.
  auto user = repo_->GetUser(r.ctx, session->ID);
  if (!user) return writeStorageError(w, r, user.error());
  writeJSON(w, UserJSON(*user));
}

void Auth::Impl::getWorkspace(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  std::string_view ws = r.Param("ws");
  // Text that storage cannot hold cannot name a workspace, so it gets the same 404 as an unknown
  // id, without a query.
  if (ws.empty() || !api::StorableText(ws)) return writeError(w, 404, "not_found");
  auto found = repo_->GetWorkspace(r.ctx, ws, session->ID);
  if (!found) {
    return writeLookupError(w, r, found.error());
  }
  writeJSON(w, WorkspaceJSON(*found));
}

void Auth::Impl::listNodes(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  std::string_view ws = r.Param("ws");
  if (ws.empty() || !api::StorableText(ws)) return writeError(w, 404, "not_found");
  // ListNodes takes no user, so this lookup is the only membership check. It must stay ahead of
  // the listing, or any signed-in user could list any workspace's nodes.
  if (auto member = repo_->GetWorkspace(r.ctx, ws, session->ID); !member) {
    return writeLookupError(w, r, member.error());
  }
  auto nodes = repo_->ListNodes(r.ctx, ws);
  if (!nodes) return writeStorageError(w, r, nodes.error());
  // The clock is read once, so all nodes in one answer are judged online against the same instant.
  writeJSONText(w, nodeSummaries(*nodes, clock_->Now()));
}

}  // namespace brimoth::auth
