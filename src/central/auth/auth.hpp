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
#include <unordered_map>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/auth/expiring_store.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/auth/signin.hpp"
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

class Auth : public std::enable_shared_from_this<Auth> {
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
  const std::string& Origin() const { return origin_; }

  const std::shared_ptr<::brimoth::auth::Repository>& Repo() const { return repo_; }

  // Drops expired in-memory state; the context's error, and nothing dropped, once it has ended.
  // Run every 10 minutes by the server.
  Status Cleanup(const Context& ctx, Time now) BRIMOTH_EXCLUDES(mu_);

  // Limits on pending identity changes, so that no user can fill the service's memory.
  static constexpr std::size_t kMaxChangesPerUser = 10;
  static constexpr std::size_t kMaxChanges = 10000;

  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

 private:
  friend Result<std::shared_ptr<Auth>> New(Config cfg);
  friend struct AuthTestPeer;
  Auth() = default;

  // Cross-site check in front of every route.
  net::Handler csrf(net::Handler next) const;

  // Web sessions.
  std::string cookieValue(BytesView id) const;
  Result<Bytes> sessionID(std::string_view cookie) const;
  // Creates a session for `user_id` and sets its cookie; the storage error, and no cookie, when
  // CreateSession fails.
  Status newSession(const Context& ctx, net::ResponseWriter& w, std::string_view user_id);
  Result<User> authenticate(const net::Request& r, net::ResponseWriter& w);
  void logout(net::ResponseWriter& w, net::Request& r);

  // Account, workspace and node views.
  void getMe(net::ResponseWriter& w, net::Request& r);
  void patchMe(net::ResponseWriter& w, net::Request& r);
  void getWorkspace(net::ResponseWriter& w, net::Request& r);
  void listNodes(net::ResponseWriter& w, net::Request& r);

  // Provider sign-in.
  void oauthStart(net::ResponseWriter& w, net::Request& r);
  void oauthCallback(net::ResponseWriter& w, net::Request& r);
  // SafeNext on this console's origin; ErrProviderAuthenticationFailed when refused.
  Result<std::string> safeNext(std::string_view next) const;
  // Takes a token from the address's start bucket; false when it is empty.
  bool allowStartIP(std::string_view address, Time now) BRIMOTH_EXCLUDES(mu_);
  // Drops the attempts that expired by `now`.
  void expireAttemptsLocked(Time now) BRIMOTH_REQUIRES(mu_);
  // Adds a pending attempt, making room in a full table (AttemptTable). A link attempt dropped so
  // takes its challenge along, which nobody could complete any more.
  void addAttemptLocked(const crypto::Digest& key, attempt a, Time expires) BRIMOTH_REQUIRES(mu_);
  // Takes the attempt of `state` when its provider, binding and expiry all match; else
  // ErrProviderAuthenticationFailed, and a found attempt stays.
  Result<attempt> consumeAttempt(std::string_view state, std::string_view provider,
                                 std::string_view binding, Time now) BRIMOTH_EXCLUDES(mu_);
  // Redeems the code and reads who signed in: ErrVerifiedEmailRequired when the provider gives
  // no verified e-mail, ErrProviderAuthenticationFailed (with the reason as a cause) otherwise.
  Result<providerIdentity> exchange(const Context& ctx, std::string_view provider,
                                    std::string_view code, std::string_view state,
                                    const attempt& a);
  // A bearer-token GET whose 200 answer's first JSON value comes back; any failure is
  // ErrProviderAuthenticationFailed.
  Result<boost::json::value> getJSON(const Context& ctx, std::string_view url,
                                     const secret::Secret& token);
  // The callback URL of a provider, the same at start and at the exchange.
  std::string redirectURI(std::string_view provider) const;
  // The provider's authorization request for a sign-in or link start.
  std::string authorizationURL(std::string_view provider, const Provider& p, std::string_view state,
                               std::string_view codeChallenge) const;

  // Device approvals of account changes: the device `dev` of the workspace `ws`, replayed for
  // the user at `now`, may carry out a dangerous request, and `signature` over the approval
  // object's raw text verifies under its key. Any refusal is an error.
  Status checkDeviceApproval(const Context& ctx, std::string_view user_id, std::string_view ws,
                             std::string_view dev, std::string_view purpose, std::string_view raw,
                             std::string_view signature, Time now);

  // Account deletion and recovery.
  struct recoveryEntry {
    std::string userID;
    std::string next;  // where the sign-in was to return to, already made safe
  };
  void postDeleteAccount(net::ResponseWriter& w, net::Request& r);
  void postRecoverAccount(net::ResponseWriter& w, net::Request& r) BRIMOTH_EXCLUDES(mu_);
  // A single-use recovery token of 10 minutes for a deleted account; the sign-in callback
  // hands it out instead of a session.
  std::string issueRecoveryToken(std::string_view user_id, std::string_view next)
      BRIMOTH_EXCLUDES(mu_);
  void expireRecoveriesLocked(Time now) BRIMOTH_REQUIRES(mu_);

  // Identity changes (link and unlink), each approved by a device.
  struct challenge {
    ::brimoth::auth::Identity identity;  // for a link, Subject and Email come with the sign-in
    std::string op;                      // "link" or "unlink"
    secret::Secret nonce;
    secret::Secret binding;  // the value of the binding cookie
    Time expires{};
  };
  // A new challenge of 10 minutes, or nullopt when the user already holds kMaxChangesPerUser
  // live ones or kMaxChanges are held in all.
  std::optional<challenge> issueChange(std::string_view op, const secret::Secret& binding,
                                       const ::brimoth::auth::Identity& identity)
      BRIMOTH_EXCLUDES(mu_);
  void expireChangesLocked(Time now) BRIMOTH_REQUIRES(mu_);
  void forgetChangeLocked(const challenge& c) BRIMOTH_REQUIRES(mu_);
  // Checks an approval object against its challenge and the device's signature, then makes the
  // change: the changed identity, ErrInvalidIdentityApproval for every refusal of its own, or
  // storage's error unchanged.
  Result<::brimoth::auth::Identity> confirmChange(const Context& ctx, std::string_view user_id,
                                                  std::string_view raw, std::string_view binding)
      BRIMOTH_EXCLUDES(mu_);
  void identityStart(net::ResponseWriter& w, net::Request& r) BRIMOTH_EXCLUDES(mu_);
  void identityUnlinkStart(net::ResponseWriter& w, net::Request& r);
  void identityConfirm(net::ResponseWriter& w, net::Request& r);
  void identityChallenge(net::ResponseWriter& w, net::Request& r) BRIMOTH_EXCLUDES(mu_);
  // The link branch of the sign-in callback, once the attempt is consumed, the binding cookie
  // cleared and the code exchanged: records the provider account in the challenge and answers.
  void finishLink(net::ResponseWriter& w, net::Request& r, std::string_view binding,
                  const attempt& a, const providerIdentity& p) BRIMOTH_EXCLUDES(mu_);

  // The trust chain endpoints (trust.hpp).
  trustEndpoints trust();
  void getTrust(net::ResponseWriter& w, net::Request& r);
  void postTrust(net::ResponseWriter& w, net::Request& r);
  void postGenesis(net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<::brimoth::auth::Repository> repo_;
  ::brimoth::Clock* clock_ = nullptr;
  std::string origin_;
  secret::Secret key_;
  std::map<std::string, Provider, std::less<>> providers_;
  api::TrustHooks hooks_;
  std::shared_ptr<NodeVerifier> nodeAuth_;
  std::shared_ptr<NodeTrustAppender> nodeTrust_;
  std::shared_ptr<net::HttpClient> client_;
  std::size_t maxAttempts_ = 1000;

  // Guards the in-memory maps of pending sign-ins, identity changes and recovery tokens, and the
  // per-address start buckets; never held across storage, network or signature work.
  mutable Mutex mu_;
  AttemptTable attempts_ BRIMOTH_GUARDED_BY(mu_);
  StartBuckets ipLimiters_ BRIMOTH_GUARDED_BY(mu_);
  ExpiringStore<challenge> changes_ BRIMOTH_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> changesPerUser_ BRIMOTH_GUARDED_BY(mu_);
  ExpiringStore<recoveryEntry> recoveries_ BRIMOTH_GUARDED_BY(mu_);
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
