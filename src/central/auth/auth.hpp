// The web identity service: one long-lived `Auth`, built once at start-up by `New`, that keeps
// web sessions (an HMAC-sealed cookie over a session row in storage), answers the console's
// account, workspace and node routes behind a cross-site check, and holds the small in-memory
// state of pending sign-ins and account changes.
//
// Other services reach it only through `Authenticate` (the session check), `Origin` (the console
// origin that state-changing requests must carry) and `Repo` (the storage port). The answer
// shapes of the account views are public too, since the CLI read API writes the same ones.
//
// Thread safety: every operation may be called from any number of threads at once. Everything
// but the in-memory maps is fixed after `New`; the maps are guarded by one mutex that is never
// held across a storage call, an outside call or a signature check.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/auth/trust.hpp"
#include "src/central/config/config.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/net/http.hpp"
#include "src/net/http_client.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::auth {

// Cookie names. The "__Host-" prefix makes browsers insist on Secure, Path=/ and no Domain.
inline constexpr std::string_view kSessionCookie = "__Host-brimoth_sess";
inline constexpr std::string_view kBindingCookie = "__Host-brimoth_oauth";

// Setting names that New's refusals name (never their values).
inline constexpr std::string_view kPublicConsoleSetting = config::kEnvPublicConsole;
inline constexpr std::string_view kSessionKeySetting = config::kEnvSessionKeyFile;

// The endpoints and credentials of one sign-in provider. GitHub uses the first six fields,
// Google the first four and the last two.
struct Provider {
  std::string ClientID;
  secret::Secret ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserURL;
  std::string EmailsURL;
  std::string Issuer;
  std::string JWKSURL;
};

// Providers filled with the configured endpoints; the caller sets ClientID and ClientSecret.
Provider GitHub(const config::GitHubEndpoints& endpoints);
Provider Google(const config::GoogleEndpoints& endpoints);

// A node whose signed request was verified: an active approver of WorkspaceID.
struct VerifiedNode {
  std::string ID;
  std::string WorkspaceID;
};

// Checks node-signed requests (the node-request verifier implements it). A refusal Is
// nodeauth::ErrRejected and is answered as unauthenticated; other failures are server errors.
class NodeVerifier {
 public:
  virtual ~NodeVerifier() = default;
  virtual Result<VerifiedNode> Verify(const Context& ctx, const net::Request& r) = 0;
};

// The node-request verifier as the NodeVerifier; none when `verifier` is null.
std::shared_ptr<NodeVerifier> NewNodeVerifier(std::shared_ptr<nodeauth::Verifier> verifier);

// The options of New. Unset members marked "refused" make New fail; the others get defaults.
struct Config {
  std::shared_ptr<::brimoth::auth::Repository> Repository;  // refused when unset
  ::brimoth::Clock* Clock = nullptr;  // refused when unset; must outlive the service
  std::string PublicConsole;          // https URL of the console, no path, query or credentials
  secret::Secret SessionKey;          // exactly 32 bytes
  // Configured sign-in providers by name ("github", "google"); none: sign-in answers 404.
  std::map<std::string, Provider, std::less<>> Providers;
  // Outbound client for every call to a provider; unset: a client with a 10 s overall time
  // limit that does not follow redirects.
  std::shared_ptr<net::HttpClient> HTTPClient;
  // Cap on the pending sign-in and link attempts held in memory; 0 or less means 1000. A start
  // at the cap takes the place of the oldest attempt of the client that holds the most.
  int MaxAttempts = 0;
  std::shared_ptr<api::Propagator> Propagator;  // unset: the no-op propagator
  std::shared_ptr<api::MailQueue> MailQueue;    // unset: the no-op mail queue
  ::brimoth::Logger Logger;                     // default: discards
  // Node-signed trust appends; both set or neither (then such appends answer 401).
  std::shared_ptr<NodeVerifier> NodeAuth;
  std::shared_ptr<NodeTrustAppender> NodeTrust;
};

class Auth;

// Checks the options in a fixed order and builds the service; the first failed check is the
// error, naming the setting but never its value:
//   "auth: public console URL is required: BRIMOTH_CENTRAL_PUBLIC_CONSOLE" (and the other URL
//   checks: valid URL, https, a host, no credentials, path empty or "/", no query or fragment),
//   "auth: session key is required: …", "auth: session key must be exactly 32 bytes after
//   trimming (got N): …", "auth: Repository is required", "auth: Clock is required",
//   "auth: NodeAuth and NodeTrust must be configured together".
Result<std::shared_ptr<Auth>> New(Config cfg);

class Auth {
 public:
  // The service's routes behind the cross-site check, bare and under /api/v1. Unknown paths
  // answer the plain-text 404, a known path with another method 405, both after the check. The
  // handler keeps the service alive.
  net::Handler Handler();

  // The session check: the signed-in user (ID and Email only). On success the session has been
  // refreshed in storage and its cookie re-sent on `w`, so call it before writing a status.
  // Every failure, storage failures included, is ErrUnauthenticated and writes nothing.
  Result<User> Authenticate(const net::Request& r, net::ResponseWriter& w);

  // The console origin: the URL's scheme, "://" and host (port included) exactly as configured.
  const std::string& Origin() const;

  const std::shared_ptr<::brimoth::auth::Repository>& Repo() const;

  // Drops expired in-memory state; the context's error, and nothing dropped, once it has ended.
  // Run every 10 minutes by the server.
  Status Cleanup(const Context& ctx, Time now);

  // Limits on pending identity changes, so that no user can fill the service's memory.
  static constexpr std::size_t kMaxChangesPerUser = 10;
  static constexpr std::size_t kMaxChanges = 10000;

  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

 private:
  friend Result<std::shared_ptr<Auth>> New(Config cfg);
  friend struct AuthTestPeer;
  // The handlers and the state behind them (internal/service.hpp).
  class Impl;
  explicit Auth(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The answer writers of the service. writeError writes {"error":{"code":…,"msg_key":"auth.…",
// "args":{}}} with no blanks and no line end; writeJSON writes a value followed by one line end,
// leaving the status at 200. Both set Content-Type application/json and Cache-Control no-store,
// and write <, > and & inside strings as \u003c, \u003e and \u0026.
void writeError(net::ResponseWriter& w, int status, std::string_view code);
// 500 "storage", with `err` noted for the server-error record.
void writeStorageError(net::ResponseWriter& w, net::Request& r, const Error& err);
void writeJSON(net::ResponseWriter& w, const boost::json::value& value);

// Answer shapes, members in declaration order. Also written by the CLI read API.
boost::json::object UserJSON(const User& u);                 // id, email, display_name, locale
boost::json::object WorkspaceJSON(const Workspace& ws);      // id, name, plan, node_count, ...
boost::json::object IdentitySummaryJSON(const Identity& i);  // id, provider, email
// id, email, display_name, locale, user, identities, workspaces.
boost::json::object MeResponseJSON(const User& u, const std::vector<Identity>& identities,
                                   const std::vector<Workspace>& workspaces);

}  // namespace brimoth::auth
