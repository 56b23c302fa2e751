/*
 * Builds the web identity service and connects its parts. New checks the options, fills an Impl
 * and wraps it in an Auth, whose public methods forward to it. Impl::Handler binds each route to
 * an Impl method and puts the cross-site check in front of the router. The trust routes go on to a
 * trustEndpoints value made for each request, and the writers at the end give the answers their
 * common form.
 */
#include "src/central/auth/auth.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <utility>

#include "src/central/api/api.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/net/mediatype.hpp"
#include "src/net/router.hpp"
#include "src/net/server_errors.hpp"

namespace brimoth::auth {

namespace {

constexpr size_t kSessionKeySize = 32;

constexpr api::JSONStyle kJSONStyle{.trailing_newline = true,
                                    .content_type = api::kContentTypeJSON,
                                    .no_store = true,
                                    .escape_html = true};

// The console origin of a valid public console URL, or the refusal naming the setting.
Result<std::string> ConsoleOrigin(std::string_view console) {
  // Puts the reason between a fixed prefix and the setting name, for example "auth: public console
  // URL must use https: " and then the setting. The URL itself is left out.
  auto refuse = [](std::string_view what) {
    return Fail(
        Error::New(fmt::format("auth: public console URL {}: {}", what, kPublicConsoleSetting)));
  };
  if (console.empty()) return refuse("is required");
  // This parser also takes relative references, so "console.test" parses with an empty scheme and
  // is refused below for not using https.
  auto parsed = boost::urls::parse_uri_reference(console);
  if (!parsed) return refuse("must be a valid URL");
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "https") return refuse("must use https");
  if (u.encoded_host().empty()) return refuse("must include a host");
  if (u.has_userinfo()) return refuse("must not include credentials");
  // A lone "/" is accepted but left out of the result, because an Origin header carries no path.
  if (std::string path = u.path(); !path.empty() && path != "/") {
    return refuse("path must be empty or /");
  }
  if (u.has_query() || u.has_fragment()) return refuse("must not include a query or fragment");
  return "https://" + std::string(u.encoded_host_and_port());
}

// The path the router matches: the part below a mount point when mounted, else the whole path.
std::string_view routerPath(const net::Request& r) {
  if (const auto* rp = r.Value<net::RoutePath>()) return rp->path;
  return r.path;
}

// Adapts the node-request verifier to the port. Its errors pass through unchanged, so callers can
// still tell a rejected request from a server failure.
class nodeVerifierPort final : public NodeVerifier {
 public:
  explicit nodeVerifierPort(std::shared_ptr<nodeauth::Verifier> v) : v_(std::move(v)) {}
  Result<VerifiedNode> Verify(const Context& ctx, const net::Request& r) override {
    BRIMOTH_ASSIGN_OR_RETURN(nodeauth::Node node, v_->Verify(ctx, r));
    return VerifiedNode{std::move(node.ID), std::move(node.WorkspaceID)};
  }

 private:
  std::shared_ptr<nodeauth::Verifier> v_;
};

}  // namespace

std::shared_ptr<NodeVerifier> NewNodeVerifier(std::shared_ptr<nodeauth::Verifier> verifier) {
  // Null stays null, so New sees NodeAuth as unset; an adapter around a null verifier would pass
  // its check and fail at the first request.
  if (!verifier) return nullptr;
  return std::make_shared<nodeVerifierPort>(std::move(verifier));
}

Provider GitHub(const config::GitHubEndpoints& e) {
  Provider p;
  p.AuthURL = e.AuthURL;
  p.TokenURL = e.TokenURL;
  p.UserURL = e.UserURL;
  p.EmailsURL = e.EmailsURL;
  return p;
}

Provider Google(const config::GoogleEndpoints& e) {
  Provider p;
  p.AuthURL = e.AuthURL;
  p.TokenURL = e.TokenURL;
  p.Issuer = e.Issuer;
  p.JWKSURL = e.JWKSURL;
  return p;
}

Result<std::shared_ptr<Auth>> New(Config cfg) {
  BRIMOTH_ASSIGN_OR_RETURN(std::string origin, ConsoleOrigin(cfg.PublicConsole));
  // Tested apart from the length so that a missing key is reported as required and not as "got 0".
  if (cfg.SessionKey.Empty()) {
    return Fail(Error::New(fmt::format("auth: session key is required: {}", kSessionKeySetting)));
  }
  if (size_t n = cfg.SessionKey.Reveal().size(); n != kSessionKeySize) {
    return Fail(Error::New(
        fmt::format("auth: session key must be exactly 32 bytes after trimming (got {}): {}", n,
                    kSessionKeySetting)));
  }
  if (!cfg.Repository) return Fail(Error::New("auth: Repository is required"));
  if (!cfg.Clock) return Fail(Error::New("auth: Clock is required"));
  // True when just one of the two is set: with only NodeAuth given it compares false with true,
  // and New refuses.
  if ((cfg.NodeAuth == nullptr) != (cfg.NodeTrust == nullptr)) {
    return Fail(Error::New("auth: NodeAuth and NodeTrust must be configured together"));
  }

  // Impl must be owned by a shared_ptr from the start, because csrf and Handler call
  // shared_from_this, which throws on an object without such an owner.
  auto a = std::make_shared<Auth::Impl>();
  a->repo_ = std::move(cfg.Repository);
  a->clock_ = cfg.Clock;
  a->origin_ = std::move(origin);
  a->key_ = std::move(cfg.SessionKey);
  a->providers_ = std::move(cfg.Providers);
  a->hooks_ = api::NewTrustHooks(std::move(cfg.Propagator), std::move(cfg.MailQueue), cfg.Logger);
  a->nodeAuth_ = std::move(cfg.NodeAuth);
  a->nodeTrust_ = std::move(cfg.NodeTrust);
  a->client_ = std::move(cfg.HTTPClient);
  if (!a->client_) {
    auto client = net::NewHttpClient();
    if (!client) return Fail(Error::Wrap("auth: outbound HTTP client", client.error()));
    a->client_ = std::move(*client);
  }
  // Zero or less keeps Impl's own default. Casting a negative number would turn -1 into the
  // largest size_t and in effect remove the cap.
  if (cfg.MaxAttempts > 0) a->maxAttempts_ = static_cast<std::size_t>(cfg.MaxAttempts);
  // Auth's constructor is private and make_shared could not reach it; New can, as a friend.
  return std::shared_ptr<Auth>(new Auth(std::move(a)));
}

Auth::Auth(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Auth::~Auth() = default;

net::Handler Auth::Handler() { return impl_->Handler(); }
const std::string& Auth::Origin() const { return impl_->origin_; }
const std::shared_ptr<Repository>& Auth::Repo() const { return impl_->repo_; }
Status Auth::Cleanup(const Context& ctx, Time now) { return impl_->Cleanup(ctx, now); }

// Wraps `next` so that a request reaches it only through an exemption or with both the JSON
// content type and the console's Origin. The lambda holds the Impl, whose origin_ it reads on each
// request.
net::Handler Auth::Impl::csrf(net::Handler next) const {
  return
      [self = shared_from_this(), next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
        const std::string& m = r.method;
        // Requests signed by nodes do not come from a console page, so they need no Origin. The
        // exemption holds only for POST on a trust path; it does not verify the signature. It uses
        // the router's path so that a mount prefix makes no difference.
        if (m == "POST" && nodeauth::Present(r) && isTrustPath(routerPath(r))) return next(w, r);
        // These methods get no cross-site protection here, which matters when a new route is bound
        // to one of them.
        if (m == "GET" || m == "HEAD" || m == "OPTIONS") return next(w, r);
        auto type = net::ParseMediaType(r.headers.Get("Content-Type"));
        auto origin = r.headers.Find("Origin");
        // A missing Origin is refused like a wrong one, and the comparison is exact. The rule also
        // covers DELETE and POST requests without a body, so clients must send the content type
        // there too.
        if (!type || *type != "application/json" || !origin || *origin != self->origin_) {
          return writeError(w, 403, "csrf");
        }
        next(w, r);
      };
}

net::Handler Auth::Impl::Handler() {
  std::shared_ptr<Impl> self = shared_from_this();
  // Each bound route holds `self`, so the Impl lives as long as the handler, even after the Auth
  // is gone.
  auto bind = [self](void (Auth::Impl::*fn)(net::ResponseWriter&, net::Request&)) -> net::Handler {
    return [self, fn](net::ResponseWriter& w, net::Request& r) { ((*self).*fn)(w, r); };
  };

  net::Router router;
  router.Use([self](net::Handler next) { return self->csrf(std::move(next)); });

  // Routes only under /api/v1.
  router.Post("/api/v1/auth/logout", bind(&Auth::Impl::logout));
  router.Get("/api/v1/auth/{provider}/start", bind(&Auth::Impl::oauthStart));
  router.Get("/api/v1/auth/{provider}/callback", bind(&Auth::Impl::oauthCallback));
  router.Post("/api/v1/auth/recover", bind(&Auth::Impl::postRecoverAccount));
  router.Post("/api/v1/me/identities/{provider}/link", bind(&Auth::Impl::identityStart));
  router.Post("/api/v1/me/identities/{id}/unlink", bind(&Auth::Impl::identityUnlinkStart));
  router.Post("/api/v1/me/identities/{id}/confirm", bind(&Auth::Impl::identityConfirm));
  // Deleting an identity runs the same method as the POST confirm route above, so a change to
  // identityConfirm affects both.
  router.Delete("/api/v1/me/identities/{id}", bind(&Auth::Impl::identityConfirm));
  router.Get("/api/v1/me/identities/{id}/challenge", bind(&Auth::Impl::identityChallenge));

  // Routes in both forms.
  for (std::string_view prefix : {"", "/api/v1"}) {
    auto at = [prefix](std::string_view path) { return std::string(prefix) + std::string(path); };
    router.Get(at("/me"), bind(&Auth::Impl::getMe));
    router.Patch(at("/me"), bind(&Auth::Impl::patchMe));
    router.Get(at("/workspaces/{ws}"), bind(&Auth::Impl::getWorkspace));
    router.Get(at("/workspaces/{ws}/nodes"), bind(&Auth::Impl::listNodes));
    router.Get(at("/workspaces/{ws}/trust"), bind(&Auth::Impl::getTrust));
    router.Post(at("/workspaces/{ws}/trust"), bind(&Auth::Impl::postTrust));
    router.Post(at("/workspaces/{ws}/genesis"), bind(&Auth::Impl::postGenesis));
    router.Post(at("/me/delete"), bind(&Auth::Impl::postDeleteAccount));
  }
  return router;
}

// The result holds plain pointers into this Impl and a lambda that captures `this`, so it must not
// outlive it. The callers below use it for a single call, while the bound route keeps the Impl
// alive.
trustEndpoints Auth::Impl::trust() {
  trustEndpoints t;
  t.repo = repo_.get();
  // Without a node verifier, verifyNode stays unset. Otherwise the lambda owns a share of the
  // verifier and turns its answer back into a nodeauth::Node with just the two IDs.
  if (nodeAuth_) {
    t.verifyNode = [v = nodeAuth_](const Context& ctx,
                                   const net::Request& r) -> Result<nodeauth::Node> {
      BRIMOTH_ASSIGN_OR_RETURN(VerifiedNode node, v->Verify(ctx, r));
      return nodeauth::Node{std::move(node.ID), std::move(node.WorkspaceID)};
    };
  }
  t.nodeTrust = nodeTrust_.get();
  t.hooks = &hooks_;
  t.clock = clock_;
  t.authenticate = [this](const net::Request& r, net::ResponseWriter& w) {
    return authenticate(r, w);
  };
  return t;
}

void Auth::Impl::getTrust(net::ResponseWriter& w, net::Request& r) { trust().getTrust(w, r); }
// Shares appendEntry with postGenesis; the last argument alone tells an ordinary append from a
// genesis.
void Auth::Impl::postTrust(net::ResponseWriter& w, net::Request& r) {
  trust().appendEntry(w, r, false);
}
void Auth::Impl::postGenesis(net::ResponseWriter& w, net::Request& r) {
  trust().appendEntry(w, r, true);
}

Status Auth::Impl::Cleanup(const Context& ctx, Time now) {
  BRIMOTH_RETURN_IF_ERROR(ctx.Err());
  // One hold of the mutex covers all four sweeps, which share the caller's `now`. The context is
  // checked before it, so an ended context leaves the state as it was.
  MutexLock lock(mu_);
  expireAttemptsLocked(now);
  ipLimiters_.Sweep(now);
  expireChangesLocked(now);
  expireRecoveriesLocked(now);
  return Ok();
}

void writeError(net::ResponseWriter& w, int status, std::string_view code) {
  // The message key is derived from the code: "csrf" gives "auth.csrf".
  api::WriteErrorNoLineEnd(w, status, code, "auth." + std::string(code));
}

void writeStorageError(net::ResponseWriter& w, net::Request& r, const Error& err) {
  // The cause is noted on the request for the server's record; the client sees only the code
  // "storage".
  net::NoteServerError(r, err);
  writeError(w, 500, "storage");
}

void writeJSON(net::ResponseWriter& w, const boost::json::value& value) {
  api::WriteJSON(w, 200, value, kJSONStyle);
}

boost::json::object UserJSON(const User& u) {
  // Members are written in the order they are first assigned, and tests compare whole bodies, so
  // moving these lines changes the answer.
  boost::json::object o;
  o["id"] = u.ID;
  o["email"] = u.Email;
  o["display_name"] = u.DisplayName;
  o["locale"] = u.Locale;
  return o;
}

boost::json::object WorkspaceJSON(const Workspace& ws) {
  boost::json::object o;
  o["id"] = ws.ID;
  o["name"] = ws.Name;
  o["plan"] = ws.Plan;
  o["node_count"] = ws.NodeCount;
  o["node_limit"] = ws.NodeLimit;
  o["server_count"] = ws.ServerCount;
  o["server_limit"] = ws.ServerLimit;
  return o;
}

boost::json::object IdentitySummaryJSON(const Identity& i) {
  boost::json::object o;
  o["id"] = i.ID;
  o["provider"] = i.Provider;
  o["email"] = i.Email;
  return o;
}

boost::json::object MeResponseJSON(const User& u, const std::vector<Identity>& identities,
                                   const std::vector<Workspace>& workspaces) {
  // The user's fields appear twice, at the top level and again under "user". An empty identity or
  // workspace list is written as [], not left out.
  boost::json::object o = UserJSON(u);
  o["user"] = UserJSON(u);
  boost::json::array ids;
  ids.reserve(identities.size());
  for (const Identity& i : identities) ids.emplace_back(IdentitySummaryJSON(i));
  o["identities"] = std::move(ids);
  boost::json::array wss;
  wss.reserve(workspaces.size());
  for (const Workspace& ws : workspaces) wss.emplace_back(WorkspaceJSON(ws));
  o["workspaces"] = std::move(wss);
  return o;
}

}  // namespace brimoth::auth
