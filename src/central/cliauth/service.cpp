/*
 * Takes a command-line sign-in from request to token. Authorize stores a pending request and
 * answers with its id, a user code and a poll secret; a signed-in browser finds the request by the
 * code through Lookup and settles it through Approve or Deny; Poll, proved by the secret, reports
 * the state and turns an approval into a token once. What passes between these calls lives in the
 * repository's request row, not in the service. A helper that reports failure or returns nothing
 * has already written the answer, so the handler just returns.
 */
#include "src/central/cliauth/service.hpp"

#include <fmt/format.h>

#include <chrono>

#include "src/central/api/flow.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/request.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/cliauth/json.hpp"
#include "src/central/store/cli_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/central/usercode/usercode.hpp"
#include "src/net/query.hpp"

namespace brimoth::cliauth {

using namespace api::flow;
using namespace detail;

namespace {

constexpr std::chrono::seconds kRequestLifetime{600};
constexpr int kPollInterval = 3;
constexpr std::chrono::seconds kTokenLifetime{7776000};  // 90 days
constexpr Start kStart{.id_member = "cli_req_id",
                       .expires_in = kRequestLifetime,
                       .interval = kPollInterval,
                       .page = "/cli-auth"};
// What the poll key reads of a body, and what survives of it for Poll.
constexpr std::size_t kPollKeyBodyLimit = 1048576;

std::string IPText(const std::optional<IPAddr>& ip) { return ip ? ip->String() : std::string(); }

// Reads the optional text members of a fixed-record body; an empty body is an empty record.
// False (after the 400 answer) on a broken or mistyped body (one cut inside its first value by
// the kept 1 MiB included), or a text storage refuses.
bool ReadTexts(net::ResponseWriter& w, const net::Request& r,
               std::initializer_list<std::string_view> names, bool empty_ok,
               std::vector<std::string>& out) {
  // Sized up front, so callers may index `out` by the position of a name even when the body is
  // empty. A missing member and an empty one both read as "".
  out.assign(names.size(), std::string());
  auto rec = api::ReadRecord(r.body, names);
  if (!rec) {
    if (empty_ok && rec.error().Is(api::ErrBodyEmpty)) return true;
    badRequest(w);
    return false;
  }
  std::size_t i = 0;
  for (std::string_view name : names) {
    // Three cases: an error is a value of the wrong type and gives 400, an empty optional is an
    // absent member and leaves its slot "", and a present text must also be storable.
    auto text = rec->Text(name);
    if (!text || (*text && !api::StorableText(**text))) {
      badRequest(w);
      return false;
    }
    if (*text) out[i] = std::move(**text);
    ++i;
  }
  return true;
}

}  // namespace

// The locator is never left null, so locationOf can call it unchecked. The auth service, the
// outbox and the limiter may be absent. The clock is held by pointer only, so one passed in must
// outlive the service.
Service::Service(Config cfg)
    : repo_(std::move(cfg.Repository)),
      auth_(std::move(cfg.Auth)),
      outbox_(std::move(cfg.Outbox)),
      locator_(cfg.Locator ? std::move(cfg.Locator) : std::make_shared<iploc::NoopLocator>()),
      rateLimiter_(std::move(cfg.RateLimiter)),
      publicConsole_(api::TrimTrailingSlashes(cfg.PublicConsole)),
      clock_(cfg.Clock ? cfg.Clock : &SystemClock()) {}

// The repository is the one dependency that is refused when missing. The object has to be owned by
// a shared_ptr, because Handler calls shared_from_this.
Result<std::shared_ptr<Service>> Service::New(Config cfg) {
  if (!cfg.Repository) return Fail(ErrRepositoryRequired);
  return std::shared_ptr<Service>(new Service(std::move(cfg)));
}

net::Handler Service::Handler() {
  net::Router router;
  // The router holds the service, so the handler stays valid however long it is kept.
  router.Use([self = shared_from_this()](net::Handler next) {
    return self->BearerMiddleware(std::move(next));
  });
  // The routes are registered with a bare `this`; the share captured by the middleware above is
  // what keeps it valid.
  RegisterRoutes(router);
  return router;
}

std::string Service::cliPollKey(net::Request& r) {
  return api::PollKey(r, "cli_req_id", kPollKeyBodyLimit);
}

void Service::RegisterRoutes(net::Router& router) {
  using ratelimit::Manager;
  // Only the "/api/v1" poll reads a request id for its key; the bare one counts by address.
  const PrefixLimit poll_limit = LimitBy(rateLimiter_, [](Manager& m, std::string_view prefix) {
    return m.CLIPollMiddleware(prefix.empty() ? ratelimit::ExtractKeyFunc()
                                              : ratelimit::ExtractKeyFunc(&cliPollKey));
  });
  // The names in braces are what the handlers ask for: Approve and Deny read "cli_req_id" from the
  // path, so a rename must be made in both places. Rows without a fourth entry name no limiter.
  RegisterBothPrefixes<Service>(router, this,
                                {{"POST", "/cli/authorize", &Service::Authorize,
                                  LimitBy(rateLimiter_, &Manager::CLIAuthorizeMiddleware)},
                                 {"POST", "/cli/poll", &Service::Poll, poll_limit},
                                 {"GET", "/cli/lookup", &Service::Lookup,
                                  LimitBy(rateLimiter_, &Manager::CLILookupMiddleware)},
                                 {"POST", "/cli/{cli_req_id}/approve", &Service::Approve},
                                 {"POST", "/cli/{cli_req_id}/deny", &Service::Deny},
                                 {"POST", "/cli/logout", &Service::Logout},
                                 {"GET", "/me/cli-tokens", &Service::ListTokens},
                                 {"DELETE", "/me/cli-tokens/{id}", &Service::RevokeToken},
                                 {"GET", "/version", &Service::Version},
                                 {"GET", "/workspaces/{ws}/nodes", &Service::ListNodes},
                                 {"GET", "/nodes/{id}", &Service::GetNode},
                                 {"PATCH", "/nodes/{id}", &Service::UpdateNode}});
}

Status Service::Cleanup(const Context& ctx, Time now) { return repo_->CleanExpired(ctx, now); }

std::optional<auth::User> Service::checkWebSessionAndOrigin(net::ResponseWriter& w,
                                                            net::Request& r) {
  return api::flow::checkWebSessionAndOrigin(auth_.get(), publicConsole_, w, r);
}

// An absent address, a failed lookup and an address the locator does not know all give "", so a
// missing location never fails the request that wanted to show it.
std::string Service::locationOf(const Context& ctx, const std::optional<IPAddr>& ip) const {
  if (!ip) return {};
  auto found = locator_->Lookup(ctx, ip->String());
  if (!found || !found->found) return {};
  return api::formatLocation(found->location->Country, found->location->City);
}

void Service::Authorize(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> t;
  if (!ReadTexts(w, r, {"os", "hostname", "cli_version"}, /*empty_ok=*/true, t)) return;
  // The approver reads all three to decide (the lookup shows them); each must read as what it
  // is.
  for (const std::string& shown : t) {
    if (!api::ShowableName(shown, api::kMaxShownTextBytes)) {
      badRequest(w);
      return;
    }
  }
  const std::string code = usercode::GenerateUserCode();
  // Only the hash goes to the repository; the plain secret leaves in this answer, and Poll later
  // compares what the caller sends with the stored hash.
  const usercode::IssuedSecret secret = usercode::randomPollSecret();
  const std::string id = usercode::randomID("cli_req_", 12);
  const Time expires = now() + kRequestLifetime;
  auto created = repo_->CreateCLIRequest(r.ctx, id, code, secret.hash, t[0], t[1], t[2],
                                         api::RecordedAddress(r), expires);
  if (!created) {
    internalError(w, r, created.error());
    return;
  }
  writeStarted(w, kStart, publicConsole_, id, secret.text, code);
}

// The order of the checks matters. The secret comes before any status is written, so the id alone
// does not reveal how a request stands. Expiry comes next, so an old pending or denied request
// reads "expired". Only an approved, unclaimed request gets past the status checks to the token.
void Service::Poll(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> t;
  if (!ReadTexts(w, r, {"cli_req_id", "poll_secret"}, /*empty_ok=*/false, t)) return;
  const std::string& id = t[0];
  const std::string& secret = t[1];
  if (id.empty() || secret.empty()) {
    badRequest(w);
    return;
  }
  auto req = repo_->GetCLIRequestByID(r.ctx, id);
  if (!req) return notFoundOrInternal(w, r, req.error(), store::ErrNotFound);
  if (!checkPollSecret(w, secret, req->PollSecretHash)) return;
  // This one reading serves the expiry check, the poll hint, the token's lifetime and the notice,
  // so they cannot disagree.
  const Time at = now();
  // An approval made before the expiry still gives its token for a while after it.
  const bool unclaimed = req->Status == "approved" && !req->TokenID.valid;
  const Duration grace = unclaimed ? Duration(store::kCollectAfterExpiry) : Duration::zero();
  if (store::Expired(req->ExpiresAt, at, grace)) return writeStatus(w, "expired");
  if (req->Status == "pending") {
    (void)repo_->UpdateCLIRequestPoll(r.ctx, id, at);  // only a hint for the console
    return writeStatus(w, "pending");
  }
  if (req->Status == "denied") return writeStatus(w, "denied");
  // An approval whose token was already handed out reads "expired" too, so repeating the poll
  // never yields a second token.
  if (req->Status != "approved" || req->TokenID.valid) return writeStatus(w, "expired");

  // A token needs an owner, so an approved row without a user is an internal error, not a state to
  // report.
  if (!req->UserID.valid || req->UserID.value.empty()) {
    internalError(w);
    return;
  }
  const usercode::IssuedSecret token = usercode::randomToken();
  const std::string token_id = usercode::randomID("tok_", 12);
  // The 90 days run from this poll, not from the approval: a claim at 2026-01-31T04:00Z asks for
  // an expiry of 2026-05-01T04:00Z. As with the poll secret, only the hash is stored.
  auto issued = repo_->ClaimAndIssueToken(r.ctx, id, token_id, token.hash, req->UserID.value,
                                          req->Os.value, req->Hostname.value, at + kTokenLifetime);
  if (!issued) {
    // Two polls can both read the request as unclaimed. The one that loses the claim gets the same
    // answer as a poll that arrives after the token was issued.
    if (issued.error().Is(store::ErrCLIRequestClaimed)) return writeStatus(w, "expired");
    internalError(w, r, issued.error());
    return;
  }
  // Announced once it exists: an approval whose token is never claimed issued nothing.
  if (outbox_) enqueueCLITokenCreatedMail(r.ctx, at, req->UserID.value, *req);
  std::string body = "{";
  Name(body, "expires_at", true);
  // Taken from the stored token rather than recomputed, so the client sees the expiry the
  // repository returned.
  TimeOrNull(body, issued->ExpiresAt);
  Name(body, "status");
  Str(body, "approved");
  Name(body, "token");
  Str(body, token.text);
  body += '}';
  writeJSON(w, 200, body);
}

void Service::Lookup(net::ResponseWriter& w, net::Request& r) {
  const std::string typed = net::QueryValue(r.raw_query, "code");
  if (typed.empty()) {
    badRequest(w);
    return;
  }
  // Text that storage refuses cannot match a stored code, so it is answered like an unknown code
  // instead of reaching the query.
  if (!api::StorableText(typed)) {
    notFound(w);
    return;
  }
  auto req = repo_->GetCLIRequestByUserCode(r.ctx, usercode::NormalizeUserCode(typed));
  if (!req) return notFoundOrInternal(w, r, req.error(), store::ErrNotFound);
  // No grace is given here, unlike in Poll: an approved request past its expiry can still be
  // collected but no longer looked up, and it answers like an unknown code.
  if (store::Expired(req->ExpiresAt, now())) {
    notFound(w);
    return;
  }
  std::string body = "{";
  // Members must be added in byte order of their names. "cli_version" comes before "client_ip"
  // because the underscore sorts below the letter "e".
  Name(body, "cli_req_id", true);
  Str(body, req->ID);
  Name(body, "cli_version");
  Str(body, req->CliVersion.value);
  Name(body, "client_ip");
  Str(body, IPText(req->ClientIp));
  Name(body, "created_at");
  TimeOrNull(body, req->CreatedAt);
  Name(body, "expires_at");
  TimeOrNull(body, req->ExpiresAt);
  Name(body, "hostname");
  Str(body, req->Hostname.value);
  Name(body, "location");
  Str(body, locationOf(r.ctx, req->ClientIp));
  Name(body, "os");
  Str(body, req->Os.value);
  body += '}';
  writeJSON(w, 200, body);
}

void Service::Approve(net::ResponseWriter& w, net::Request& r) {
  auto user = checkWebSessionAndOrigin(w, r);
  if (!user) return;
  const std::optional<std::string> id = idParam(w, r, "cli_req_id");
  if (!id) return;
  auto req = repo_->GetCLIRequestByID(r.ctx, *id);
  if (!req) return notFoundOrInternal(w, r, req.error(), store::ErrNotFound);
  const Time at = now();
  // Checked before the status, so a request that is both expired and already decided answers 400,
  // not 409.
  if (store::Expired(req->ExpiresAt, at)) {
    badRequest(w);
    return;
  }
  if (req->Status != "pending") {
    conflict(w);
    return;
  }
  // The checks above worked on an earlier read. The repository's own result decides, which is why
  // a request found pending can still end in a conflict here.
  auto approved = repo_->ApproveCLIRequest(r.ctx, *id, user->ID);
  if (!approved) {
    const Error& err = approved.error();
    if (err.Is(store::ErrNotFound)) {
      // Decided by another call since it was read: an ordinary loss, answered as the read
      // above would have answered it.
      conflict(w);
    } else if (err.Is(auth::ErrUnauthenticated)) {
      unauthorized(w);  // the account was deleted since its session was checked
    } else {
      internalError(w, r, err);
    }
    return;
  }
  writeStatus(w, "ok");
}

// The session is required but its user is not passed on. The request is not read first as in
// Approve; the answer follows from what DenyCLIRequest returns.
void Service::Deny(net::ResponseWriter& w, net::Request& r) {
  if (!checkWebSessionAndOrigin(w, r)) return;
  actOnID(w, r, "cli_req_id", store::ErrNotFound,
          [&](const std::string& id) { return repo_->DenyCLIRequest(r.ctx, id); });
}

void Service::enqueueCLITokenCreatedMail(const Context& ctx, Time at, std::string_view user_id,
                                         const queries::CliRequest& req) {
  // The auth service is what finds the user's address, so without it there is nobody to write to.
  if (!auth_) return;
  auto user = auth_->Repo().GetUser(ctx, user_id);
  // A notice that cannot be addressed is not sent; the token stands either way.
  if (!user || user->Email.empty()) return;
  // Host "box" on "linux" reads "box (linux)"; without a host name it is "PC (linux)", and without
  // either just "PC".
  std::string target =
      req.Hostname.valid && !req.Hostname.value.empty() ? req.Hostname.value : std::string("PC");
  if (req.Os.valid && !req.Os.value.empty()) target = fmt::format("{} ({})", target, req.Os.value);
  std::string locale = user->Locale.empty() ? "ko" : user->Locale;

  using namespace std::chrono;
  // Splits the time into its UTC day and the rest, dropping fractions of a second: 1769832000
  // seconds is day 20484 plus 14400 seconds, written "2026-01-31 04:00:00 UTC".
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(at - day)};
  const std::string occurred =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());

  std::string params = "{";
  Name(params, "client_ip", true);
  Str(params, IPText(req.ClientIp));
  Name(params, "location");
  Str(params, locationOf(ctx, req.ClientIp));
  Name(params, "occurred_at");
  Str(params, occurred);
  Name(params, "target_name");
  Str(params, target);
  params += '}';

  OutboxMail mail{.ID = {},
                  .ToEmail = user->Email,
                  .Template = "cli_token_created",
                  .Locale = std::move(locale),
                  .Params = std::move(params),
                  .CreatedAt = at};
  // The token stands whatever happens to its notice.
  (void)outbox_->Enqueue(ctx, mail);
}

}  // namespace brimoth::cliauth
