// The command-line sign-in service: the PC client starts a sign-in request and polls for it, the
// user approves or denies it in the console by its user code, and the first poll after the
// approval receives a read-only bearer token (90 days). With the token the client reads the
// account, a workspace, its nodes and the server's version, and logs out; the console lists and
// revokes tokens and renames or tags nodes through the same service.
//
// All sign-in state lives in storage (cli_requests, cli_tokens): the service keeps nothing in
// memory between requests, and one instance serves every request thread. A request approved
// before its expiry gives its token for store::kCollectAfterExpiry after it, and the
// "cli_token_created" mail is queued once the token is issued. Races between
// requests on one sign-in request are settled by storage's guarded updates: an approval or
// denial only changes a pending row, and only one poll can claim the token of an approved one.
//
// Every route exists bare and under "/api/v1". The bearer gate (BearerMiddleware) sees every
// request before the router: a "Bearer " credential is admitted only on the read routes and on
// the logout, is checked against storage on every request and is limited to 60 requests a
// minute. Answers are JSON with one line end; errors are
// {"error":{"args":{},"code":C,"msg_key":K}} with Cache-Control no-store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/auth/web_authenticator.hpp"
#include "src/central/iploc/iploc.hpp"
#include "src/central/ratelimit/manager.hpp"
#include "src/central/store/queries/cli.hpp"
#include "src/central/store/queries/nodes.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"

namespace brimoth::cliauth {

// The storage port. Missing rows and failed guards are store::ErrNotFound; a request that can
// no longer give a token is store::ErrCLIRequestClaimed (both tested by identity); anything
// else is an internal failure.
class Repository {
 public:
  virtual ~Repository() = default;

  // Moves a pending request to "approved" for `user_id`: store::ErrNotFound when it is no longer
  // pending, auth::ErrUnauthenticated when the account is not live.
  virtual Result<queries::CliRequest> ApproveCLIRequest(const Context& ctx, std::string_view id,
                                                        std::string_view user_id) = 0;
  // In one transaction: sets the request's token id if it is approved for `user_id`, has none
  // and the account is live, and stores the token with scope "read";
  // store::ErrCLIRequestClaimed when it cannot give one.
  virtual Result<queries::CliToken> ClaimAndIssueToken(
      const Context& ctx, std::string_view request_id, std::string_view token_id,
      BytesView token_hash, std::string_view user_id, std::string_view os,
      std::string_view hostname, Time expires_at) = 0;
  // Deletes requests expired before `now` (an approved one whose token is not claimed yet only
  // once it expired store::kCollectAfterExpiry before it) and tokens revoked or expired 30 days
  // before it.
  virtual Status CleanExpired(const Context& ctx, Time now) = 0;
  // Stores a pending request; empty texts are stored as null. A taken user code fails.
  virtual Result<queries::CliRequest> CreateCLIRequest(
      const Context& ctx, std::string_view id, std::string_view user_code,
      BytesView poll_secret_hash, std::string_view os, std::string_view hostname,
      std::string_view cli_version, const std::optional<IPAddr>& client_ip, Time expires_at) = 0;
  virtual Result<queries::CliRequest> DenyCLIRequest(const Context& ctx, std::string_view id) = 0;
  virtual Result<queries::CliRequest> GetCLIRequestByID(const Context& ctx,
                                                        std::string_view id) = 0;
  virtual Result<queries::CliRequest> GetCLIRequestByUserCode(const Context& ctx,
                                                              std::string_view user_code) = 0;
  // The token of that hash (revoked and expired ones included) and its user (empty when the
  // account is gone or deleted), read together.
  struct TokenAndUser {
    queries::CliToken token;
    std::optional<auth::User> user;
  };
  virtual Result<TokenAndUser> GetCLITokenAndUser(const Context& ctx, BytesView token_hash) = 0;
  // A node not removed.
  virtual Result<queries::Node> GetNodeByID(const Context& ctx, std::string_view node_id) = 0;
  // Newest first, revoked and expired ones included.
  virtual Result<std::vector<queries::ListCLITokensByUserRow>> ListCLITokensByUser(
      const Context& ctx, std::string_view user_id) = 0;
  // The workspace's nodes not removed, by name, read together with the user's membership of
  // it; nullopt when the user is no member (or the membership could not be read).
  virtual Result<std::optional<std::vector<queries::Node>>> ListMemberNodes(
      const Context& ctx, std::string_view workspace_id, std::string_view user_id) = 0;
  // That user's unrevoked token.
  virtual Result<queries::CliToken> RevokeCLIToken(const Context& ctx, std::string_view token_id,
                                                   std::string_view user_id, Time now) = 0;
  virtual Result<queries::CliToken> RevokeCLITokenByHash(const Context& ctx, BytesView token_hash,
                                                         Time now) = 0;
  virtual Status UpdateCLIRequestPoll(const Context& ctx, std::string_view id, Time now) = 0;
  virtual Status UpdateCLITokenLastUsed(const Context& ctx, std::string_view token_id,
                                        Time now) = 0;
  // An empty name keeps the name; no tag list keeps the tags, an empty one clears them.
  virtual Result<queries::Node> UpdateNodeMetadata(
      const Context& ctx, std::string_view node_id, std::string_view name,
      const std::optional<std::vector<std::string>>& tags) = 0;
};

// The identity service as this service uses it: the web session of a request, and the identity
// operations GetUser, GetWorkspace, Identities and ListWorkspaces of its repository.
class WebAuthenticator : public auth::WebAuthenticator {
 public:
  virtual auth::Repository& Repo() = 0;
};

// One queued mail, as the mail outbox stores it. `Params` is the JSON text of the template's
// parameters; an empty ID is given one by the outbox.
struct OutboxMail {
  std::string ID;
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  std::string Params;
  Time CreatedAt{};
};

// The mail outbox, written without a transaction of the caller.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual Status Enqueue(const Context& ctx, const OutboxMail& mail) = 0;
};

struct Config {
  std::shared_ptr<cliauth::Repository> Repository;  // required
  // The identity service; absent: every call that needs a web session or a token's user
  // answers 401.
  std::shared_ptr<WebAuthenticator> Auth;
  std::shared_ptr<cliauth::Outbox> Outbox;          // absent: no mail
  std::shared_ptr<const iploc::Locator> Locator;    // absent: finds nothing
  std::shared_ptr<ratelimit::Manager> RateLimiter;  // absent: no rate limits
  std::string PublicConsole;                        // every trailing "/" is removed
  ::brimoth::Clock* Clock = &SystemClock();  // null: the system clock; must outlive the service
};

inline const Error ErrRepositoryRequired = Error::New("cliauth: repo is required");

// The token's user, put into the request by the bearer gate ("cliauth_user").
struct contextUser {
  auth::User user;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Applies the defaults; fails only without a repository (ErrRepositoryRequired).
  static Result<std::shared_ptr<Service>> New(Config cfg);

  // A router of its own with the bearer gate in front of every route; it keeps the service
  // alive.
  net::Handler Handler();
  // Every route bare and under "/api/v1", a bare route and its twin sharing one limiter.
  void RegisterRoutes(net::Router& router);

  // Sign-in by user code.
  void Authorize(net::ResponseWriter& w, net::Request& r);
  void Poll(net::ResponseWriter& w, net::Request& r);
  void Lookup(net::ResponseWriter& w, net::Request& r);
  void Approve(net::ResponseWriter& w, net::Request& r);
  void Deny(net::ResponseWriter& w, net::Request& r);

  // Tokens and the read API.
  net::Handler BearerMiddleware(net::Handler next);
  void Logout(net::ResponseWriter& w, net::Request& r);
  void ListTokens(net::ResponseWriter& w, net::Request& r);
  void RevokeToken(net::ResponseWriter& w, net::Request& r);
  void Version(net::ResponseWriter& w, net::Request& r);
  void ListNodes(net::ResponseWriter& w, net::Request& r);
  void GetNode(net::ResponseWriter& w, net::Request& r);
  void UpdateNode(net::ResponseWriter& w, net::Request& r);

  // Deletes expired requests and long-dead tokens; the authentication clean-up calls it.
  Status Cleanup(const Context& ctx, Time now);

  // The poll limiter's key on the "/api/v1" route: the query's cli_req_id, else the body's
  // (the body stays readable for Poll), else "".
  static std::string cliPollKey(net::Request& r);

 private:
  explicit Service(Config cfg);

  // The console's state-changing calls: the console's Origin (403 "errors.csrf"), then a web
  // session (401). Writes the refusal itself.
  std::optional<auth::User> checkWebSessionAndOrigin(net::ResponseWriter& w, net::Request& r);
  // The user of a read route: the gate's token user, else (without any Authorization header)
  // the web session.
  Result<auth::User> authenticateUser(net::Request& r, net::ResponseWriter& w);
  void serveMe(net::ResponseWriter& w, net::Request& r, const auth::User& user);
  void serveWorkspace(net::ResponseWriter& w, net::Request& r, const auth::User& user,
                      std::string_view ws);
  // The node `id` when `user` is a member of its workspace, else nullopt with the refusal
  // written (404, 403, or 500 when the store fails).
  std::optional<queries::Node> memberNode(net::ResponseWriter& w, net::Request& r,
                                          const std::string& id, const auth::User& user);
  // The "cli_token_created" mail to the live account `user_id`, for the token just issued for
  // `req`; none when the account has no e-mail address.
  void enqueueCLITokenCreatedMail(const Context& ctx, Time now, std::string_view user_id,
                                  const queries::CliRequest& req);
  std::string locationOf(const Context& ctx, const std::optional<IPAddr>& ip) const;
  Time now() const { return clock_->Now(); }

  std::shared_ptr<cliauth::Repository> repo_;
  std::shared_ptr<WebAuthenticator> auth_;
  std::shared_ptr<cliauth::Outbox> outbox_;
  std::shared_ptr<const iploc::Locator> locator_;
  std::shared_ptr<ratelimit::Manager> rateLimiter_;
  std::string publicConsole_;
  ::brimoth::Clock* clock_;
};

// `Authorization: Bearer <token>` (exact letter case, one blank): the token, else "".
std::string extractBearer(const net::Request& r);

// Whether a bearer token may be used on `path` (trailing "/" and "/api/v1" already removed).
bool isWhitelistedBearerPath(std::string_view path);

// The bearer gate's view of a request path: every trailing "/" removed, then a leading
// "/api/v1"; "/" when nothing remains.
std::string bearerPath(std::string_view path);

}  // namespace brimoth::cliauth
