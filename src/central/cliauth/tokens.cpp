// The bearer gate, the read API behind it, the logout, and the console's token and node
// management.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "src/base/encoding.hpp"
#include "src/central/api/flow.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/text.hpp"
#include "src/central/cliauth/json.hpp"
#include "src/central/cliauth/service.hpp"
#include "src/central/store/store.hpp"
#include "src/central/usercode/usercode.hpp"

#ifndef BRIMOTH_VERSION_TEXT
// Used only when the build defines no version text. A definition from the build must be a string
// literal too, since Version hands it to Str three times.
#define BRIMOTH_VERSION_TEXT "dev"
#endif

namespace brimoth::cliauth {

using namespace api::flow;
using namespace detail;

namespace {

// The trailing space belongs to the scheme and the match is case-sensitive. A header such as
// "bearer x" therefore passes the middleware as if it were no bearer, and authenticateUser then
// refuses it because an Authorization header is present.
constexpr std::string_view kBearerScheme = "Bearer ";
constexpr Duration kOnlineWindow = std::chrono::seconds(90);

// Drops the outer slashes and cuts at the inner ones: "/workspaces/w1/nodes/" gives "workspaces",
// "w1", "nodes". An empty path gives one empty part, and a doubled inner slash gives an empty part
// between its neighbours. The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitTrimmed(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// The infinities are settled first because their time field is no basis for the subtraction. A
// node seen exactly 90 seconds ago is still online, one seen 91 seconds ago is not, and a stamp
// ahead of now counts as online.
bool Online(const db::Timestamp& last_seen, Time now) {
  if (!last_seen.valid || last_seen.infinity == db::Infinity::kNegative) return false;
  if (last_seen.infinity == db::Infinity::kPositive) return true;
  return now - last_seen.time <= kOnlineWindow;
}

void Tags(std::string& out, const std::vector<std::string>& tags) {
  out += '[';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    Str(out, tags[i]);
  }
  out += ']';
}

// Writes the members without braces, so that serveMe can put the same set both at the top level of
// its object and inside "user".
void UserRecord(std::string& out, const auth::User& u) {
  Name(out, "id", true);
  Str(out, u.ID);
  Name(out, "email");
  Str(out, u.Email);
  Name(out, "display_name");
  Str(out, u.DisplayName);
  Name(out, "locale");
  Str(out, u.Locale);
}

void WorkspaceRecord(std::string& out, const auth::Workspace& ws) {
  out += '{';
  Name(out, "id", true);
  Str(out, ws.ID);
  Name(out, "name");
  Str(out, ws.Name);
  Name(out, "plan");
  Str(out, ws.Plan);
  Name(out, "node_count");
  out += std::to_string(ws.NodeCount);
  Name(out, "node_limit");
  out += std::to_string(ws.NodeLimit);
  Name(out, "server_count");
  out += std::to_string(ws.ServerCount);
  Name(out, "server_limit");
  out += std::to_string(ws.ServerLimit);
  out += '}';
}

// The node object of GET and PATCH /nodes/{id}: members in byte order of their names.
std::string NodeObject(const queries::Node& n, Time now) {
  std::string out = "{";
  Name(out, "created_at", true);
  TimeOrNull(out, n.CreatedAt);
  Name(out, "info");
  Embedded(out, n.Info);
  Name(out, "last_seen_at");
  TimeOrNull(out, n.LastSeenAt);
  Name(out, "machine_hash");
  Str(out, n.MachineHash);
  Name(out, "name");
  Str(out, n.Name);
  Name(out, "node_id");
  Str(out, n.NodeID);
  Name(out, "online");
  out += Online(n.LastSeenAt, now) ? "true" : "false";
  Name(out, "tags");
  Tags(out, n.Tags);
  Name(out, "version");
  Str(out, n.Version.value);
  Name(out, "workspace_id");
  Str(out, n.WorkspaceID);
  out += '}';
  return out;
}

// The body of PATCH /nodes/{id}: a name (absent or null: none) and tags (absent or null: none).
// False for anything else, also a text PostgreSQL cannot hold.
bool ReadNodeUpdate(const net::Request& r, std::string& name,
                    std::optional<std::vector<std::string>>& tags) {
  auto rec = api::ReadRecord(r.body, {"name", "tags"});
  // An empty body is accepted as an update that names nothing; other read errors are refused.
  if (!rec) return rec.error().Is(api::ErrBodyEmpty);
  auto n = rec->Text("name");
  if (!n) return false;
  if (*n) name = std::move(**n);
  if (name.find('\0') != std::string::npos) return false;
  std::optional<std::string_view> raw = rec->Raw("tags");
  // Raw gives the member's JSON text, so a JSON null is recognised by its spelling. Leaving tags
  // empty here keeps "not given" distinct from "[]", which ends as a present but empty list.
  if (!raw || *raw == "null") return true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_array()) return false;
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return false;
    std::string_view s = item.as_string();
    if (s.find('\0') != std::string_view::npos) return false;
    out.emplace_back(s);
  }
  // Assigned only once every item has passed, so ["a", 1] is refused without touching the caller's
  // tags. The name may already have been set by then, so callers must drop both outputs on false.
  tags = std::move(out);
  return true;
}

}  // namespace

// A missing header, another scheme and a bearer with nothing after it all give an empty string.
std::string extractBearer(const net::Request& r) {
  std::string_view authz = r.headers.Get("Authorization");
  if (!authz.starts_with(kBearerScheme)) return {};
  return std::string(authz.substr(kBearerScheme.size()));
}

// Trailing slashes go first, so that "/api/v1/" shrinks to the bare prefix and ends as "/".
// "/api/v1/nodes/n1/" becomes "/nodes/n1", and a path without the prefix keeps its form.
std::string bearerPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (path.starts_with("/api/v1")) path.remove_prefix(7);
  if (path.empty()) return "/";
  return std::string(path);
}

// Expects the output of bearerPath. "/workspaces/w1" and "/workspaces/w1/nodes" pass, while
// "/workspaces/w1/members" does not. Under "/nodes/" any depth passes, so a new GET route there
// becomes open to bearer tokens.
bool isWhitelistedBearerPath(std::string_view path) {
  if (path == "/version" || path == "/me" || path.starts_with("/nodes/")) return true;
  if (!path.starts_with("/workspaces/")) return false;
  std::vector<std::string_view> parts = SplitTrimmed(path);
  return parts.size() == 2 || (parts.size() == 3 && parts[2] == "nodes");
}

// Requests without the bearer scheme go on untouched, to be judged by the handler's own session
// check. The returned handler captures this, so the service must outlive it.
net::Handler Service::BearerMiddleware(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string_view authz = r.headers.Get("Authorization");
    if (!authz.starts_with(kBearerScheme)) {
      next(w, r);
      return;
    }
    const std::string_view token = authz.substr(kBearerScheme.size());
    if (!token.starts_with(usercode::TokenPrefix)) {
      unauthorized(w);
      return;
    }
    const std::string path = bearerPath(r.path);
    // Let through before the lookup, so a token that is expired or over its limit can still be
    // logged out.
    if (r.method == "POST" && path == "/cli/logout") {
      next(w, r);  // the logout revokes the token itself
      return;
    }
    if (r.method != "GET" || !isWhitelistedBearerPath(path)) {
      unauthorized(w);
      return;
    }
    // Storage is asked by hash and does not see the token. The hash covers the token with its
    // prefix, just as in Logout; both must hash the same bytes or a logout would miss its row.
    const crypto::Digest hash = crypto::Sha256(token);
    // The token's user is read with it: one transaction less on every bearer request. It is
    // still judged only after the token, its limit and its stamp, as before.
    auto found = repo_->GetCLITokenAndUser(r.ctx, hash);
    if (!found) {
      unauthorized(w);
      return;
    }
    const queries::CliToken* tok = &found->token;
    // Read once, so the expiry check and the last-used stamp share one instant.
    const Time at = now();
    // A null or positive-infinite expiry does not run out, and a negative-infinite one has already
    // passed. The comparison is strict: a token is still good at the exact moment of its expiry.
    if (tok->RevokedAt.valid ||
        (tok->ExpiresAt.valid && tok->ExpiresAt.infinity != db::Infinity::kPositive &&
         (tok->ExpiresAt.infinity == db::Infinity::kNegative || at > tok->ExpiresAt.time))) {
      unauthorized(w);
      return;
    }
    // The limiter is optional and counts per token, keyed by the hash in hex. Coming after the
    // checks above, it spends no allowance on revoked or expired tokens.
    if (rateLimiter_) {
      ratelimit::Decision d = rateLimiter_->BearerToken.Allow(enc::Hex(hash));
      if (!d.admitted) {
        ratelimit::WriteRateLimited(w, d.wait);
        return;
      }
    }
    (void)repo_->UpdateCLITokenLastUsed(r.ctx, tok->ID, at);  // a missed stamp stops nothing
    // serveMe and serveWorkspace use auth_ without testing it, so this check has to stay ahead of
    // them.
    if (!auth_) {
      unauthorized(w);
      return;
    }
    const std::optional<auth::User>& user = found->user;
    if (!user) {
      unauthorized(w);
      return;
    }
    // authenticateUser finds the user here, so this must come before next.
    r.SetValue(contextUser{*user});
    if (path == "/me") return serveMe(w, r, *user);
    if (path == "/version") return Version(w, r);
    std::vector<std::string_view> parts = SplitTrimmed(path);
    // "/nodes/n1" also has two parts, hence the test of the first one. Node reads and
    // "/workspaces/w1/nodes" fall through to next with the user attached.
    if (parts.size() == 2 && parts[0] == "workspaces") {
      return serveWorkspace(w, r, *user, parts[1]);
    }
    next(w, r);
  };
}

// A user left by the bearer gate wins. Otherwise an Authorization header of any kind rules out the
// web session, so a request with an unaccepted header cannot fall back to its cookie.
Result<auth::User> Service::authenticateUser(net::Request& r, net::ResponseWriter& w) {
  if (const contextUser* cu = r.Value<contextUser>(); cu != nullptr && !cu->user.ID.empty()) {
    return cu->user;
  }
  const bool has_authz = r.headers.Has("Authorization");
  if (!has_authz && auth_) return auth_->Authenticate(r, w);
  return Fail(Error::New(has_authz ? "unauthorized bearer" : "unauthenticated"));
}

// A failed read of identities or workspaces does not fail the answer; that member becomes null. An
// empty identity list is null as well, whereas an empty workspace list is [].
void Service::serveMe(net::ResponseWriter& w, net::Request& r, const auth::User& user) {
  auth::Repository& repo = auth_->Repo();
  auto identities = repo.Identities(r.ctx, user.ID);
  auto workspaces = repo.ListWorkspaces(r.ctx, user.ID);
  std::string body = "{";
  UserRecord(body, user);
  Name(body, "user");
  body += '{';
  UserRecord(body, user);
  body += '}';
  Name(body, "identities");
  if (!identities || identities->empty()) {
    body += "null";
  } else {
    body += '[';
    for (std::size_t i = 0; i < identities->size(); ++i) {
      const auth::Identity& id = (*identities)[i];
      if (i > 0) body += ',';
      body += '{';
      Name(body, "id", true);
      Str(body, id.ID);
      Name(body, "provider");
      Str(body, id.Provider);
      Name(body, "email");
      Str(body, id.Email);
      body += '}';
    }
    body += ']';
  }
  Name(body, "workspaces");
  if (!workspaces) {
    body += "null";
  } else {
    body += '[';
    for (std::size_t i = 0; i < workspaces->size(); ++i) {
      if (i > 0) body += ',';
      WorkspaceRecord(body, (*workspaces)[i]);
    }
    body += ']';
  }
  body += '}';
  writeJSON(w, 200, body);
}

void Service::serveWorkspace(net::ResponseWriter& w, net::Request& r, const auth::User& user,
                             std::string_view ws) {
  auto found = auth_->Repo().GetWorkspace(r.ctx, ws, user.ID);
  // An unknown workspace, one the user cannot see and a failed read all get the same refusal.
  if (!found) {
    forbidden(w);
    return;
  }
  std::string body;
  WorkspaceRecord(body, *found);
  writeJSON(w, 200, body);
}

// Reads the token from the header itself, since the middleware passes this call on without looking
// up a user.
void Service::Logout(net::ResponseWriter& w, net::Request& r) {
  const std::string token = extractBearer(r);
  if (token.empty() || !std::string_view(token).starts_with(usercode::TokenPrefix)) {
    unauthorized(w);
    return;
  }
  // Unknown and already revoked tokens log out just as well.
  (void)repo_->RevokeCLITokenByHash(r.ctx, crypto::Sha256(token), now());
  std::string body = "{";
  Name(body, "status", true);
  Str(body, "ok");
  body += '}';
  writeJSON(w, 200, body);
}

void Service::ListTokens(net::ResponseWriter& w, net::Request& r) {
  auto user = authenticateUser(r, w);
  if (!user) {
    unauthorized(w);
    return;
  }
  auto tokens = repo_->ListCLITokensByUser(r.ctx, user->ID);
  if (!tokens) {
    internalError(w, r, tokens.error());
    return;
  }
  std::string body = "[";
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const queries::ListCLITokensByUserRow& t = (*tokens)[i];
    if (i > 0) body += ',';
    body += '{';
    Name(body, "id", true);
    Str(body, t.ID);
    Name(body, "os");
    Str(body, t.Os.value);
    Name(body, "hostname");
    Str(body, t.Hostname.value);
    Name(body, "created_at");
    TimeOrNull(body, t.CreatedAt);
    Name(body, "expires_at");
    TimeOrNull(body, t.ExpiresAt);
    Name(body, "last_used_at");
    TimeOrNull(body, t.LastUsedAt);
    // Left out entirely for a live token, unlike the other times, which are written for every row.
    if (t.RevokedAt.valid) {
      Name(body, "revoked_at");
      TimeOrNull(body, t.RevokedAt);
    }
    body += '}';
  }
  body += ']';
  writeJSON(w, 200, body);
}

// Needs the web session and the origin check; a bearer user is not enough. The session user's ID
// goes to storage beside the token's ID, so the revocation names its owner.
void Service::RevokeToken(net::ResponseWriter& w, net::Request& r) {
  auto user = checkWebSessionAndOrigin(w, r);
  if (!user) return;
  actOnID(w, r, "id", store::ErrNotFound,
          [&](const std::string& id) { return repo_->RevokeCLIToken(r.ctx, id, user->ID, now()); });
}

void Service::Version(net::ResponseWriter& w, net::Request&) {
  std::string body = "{";
  Name(body, "latest", true);
  Str(body, BRIMOTH_VERSION_TEXT);
  Name(body, "minimum");
  Str(body, BRIMOTH_VERSION_TEXT);
  Name(body, "warn");
  Str(body, BRIMOTH_VERSION_TEXT);
  body += '}';
  writeJSON(w, 200, body);
}

void Service::ListNodes(net::ResponseWriter& w, net::Request& r) {
  auto user = authenticateUser(r, w);
  if (!user) {
    unauthorized(w);
    return;
  }
  const std::string ws(r.Param("ws"));
  if (ws.empty()) {
    badRequest(w);
    return;
  }
  if (!auth_) {
    forbidden(w);
    return;
  }
  // The membership and the list in one transaction.
  auto member_nodes = repo_->ListMemberNodes(r.ctx, ws, user->ID);
  // The outer Result tells whether the query worked, the inner optional whether the user may see
  // the workspace. A workspace without nodes is neither case and answers [].
  if (!member_nodes) {
    internalError(w, r, member_nodes.error());
    return;
  }
  if (!*member_nodes) {
    forbidden(w);
    return;
  }
  const std::vector<queries::Node>* nodes = &**member_nodes;
  std::string body = "[";
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const queries::Node& n = (*nodes)[i];
    if (i > 0) body += ',';
    body += '{';
    Name(body, "node_id", true);
    Str(body, n.NodeID);
    Name(body, "name");
    Str(body, n.Name);
    Name(body, "tags");
    Tags(body, n.Tags);
    Name(body, "machine_hash");
    Str(body, n.MachineHash);
    Name(body, "info");
    Embedded(body, n.Info);
    Name(body, "version");
    Str(body, n.Version.value);
    Name(body, "online");
    body += Online(n.LastSeenAt, now()) ? "true" : "false";
    Name(body, "last_seen_at");
    TimeOrNull(body, n.LastSeenAt);
    Name(body, "created_at");
    TimeOrNull(body, n.CreatedAt);
    body += '}';
  }
  body += ']';
  writeJSON(w, 200, body);
}

// Loads a node for a user who belongs to its workspace. On nullopt the answer has already been
// written, so callers must return without writing another.
std::optional<queries::Node> Service::memberNode(net::ResponseWriter& w, net::Request& r,
                                                 const std::string& id, const auth::User& user) {
  if (!api::StorableText(id)) {
    notFound(w);
    return std::nullopt;
  }
  auto node = repo_->GetNodeByID(r.ctx, id);
  if (!node) {
    notFoundOrInternal(w, r, node.error(), store::ErrNotFound);
    return std::nullopt;
  }
  // Checked after the load because only the node's record tells its workspace. A missing node is
  // thus answered as not found, and one in a foreign workspace as forbidden.
  if (!auth_ || !auth_->Repo().GetWorkspace(r.ctx, node->WorkspaceID, user.ID)) {
    forbidden(w);
    return std::nullopt;
  }
  return std::move(*node);
}

void Service::GetNode(net::ResponseWriter& w, net::Request& r) {
  auto user = authenticateUser(r, w);
  if (!user) {
    unauthorized(w);
    return;
  }
  const std::string id(r.Param("id"));
  if (id.empty()) {
    badRequest(w);
    return;
  }
  auto node = memberNode(w, r, id, *user);
  if (!node) return;
  writeJSON(w, 200, NodeObject(*node, now()));
}

// The body is checked before storage is asked for the node, so a malformed update is a bad request
// even for an unknown ID.
void Service::UpdateNode(net::ResponseWriter& w, net::Request& r) {
  auto user = checkWebSessionAndOrigin(w, r);
  if (!user) return;
  const std::string id(r.Param("id"));
  if (id.empty()) {
    badRequest(w);
    return;
  }
  std::string name;
  std::optional<std::vector<std::string>> tags;
  if (!ReadNodeUpdate(r, name, tags)) {
    badRequest(w);
    return;
  }
  // Called for its membership check alone and must precede the write, as the update below is not
  // given the user. The answer is built from the updated row instead.
  if (!memberNode(w, r, id, *user)) return;
  auto updated = repo_->UpdateNodeMetadata(r.ctx, id, name, tags);
  // The node can disappear between the check and the update, so not found is handled here again.
  if (!updated) return notFoundOrInternal(w, r, updated.error(), store::ErrNotFound);
  writeJSON(w, 200, NodeObject(*updated, now()));
}

}  // namespace brimoth::cliauth
