// The enrollment service: a node agent posts its node record and polls; a signed-in user looks
// the request up by its user code and approves it with an "add_node" trust entry signed by the
// user's device, or denies it. The node's first poll after the approval gets what it needs to
// join: its workspace, its node id, the whole trust chain, the server's addresses and the relay.
//
// All state lives in the enrollments table; one instance serves every request thread. A row
// leaves "pending" only through storage's guarded updates, so of two racing decisions one wins.
// The approval's entry, the request's status and the node row commit in one storage
// transaction, the node limit judged there on the chain the entry extends, so an answer of 200
// always has its node row and a request that lost a race leaves no entry behind. The append
// runs no after-append hook: nodes get the entry with their next trust fetch, and no mail is
// queued for it.
//
// Every route exists bare and under "/api/v1"; answers are JSON with one line end, errors
// {"error":{"args":{},"code":C,"msg_key":K}} with Cache-Control no-store, trust refusals
// {"error":{"code":C,"msg_key":"trust."+C,"args":{}}} without a line end.
#pragma once

#include <cstdint>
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
#include "src/base/log.hpp"
#include "src/base/task_pool.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/auth/web_authenticator.hpp"
#include "src/central/iploc/iploc.hpp"
#include "src/central/ratelimit/manager.hpp"
#include "src/central/store/enroll_repository.hpp"
#include "src/central/store/node_repository.hpp"
#include "src/central/store/queries/enroll.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/state.hpp"

namespace brimoth::enroll {

// The storage port: the enrollment operations and the identity operations the service calls.
// Missing rows and rows no longer pending are store::ErrNotFound; the identity operations fail
// with auth::ErrNotFound and trust codes (tested by type); anything else is internal.
class Repository {
 public:
  virtual ~Repository() = default;

  // The approval in one transaction (store::EnrollRepository::ApproveWithEntry): a request no
  // longer pending is store::ErrNotFound, a workspace of which the user is no member
  // auth::ErrNotFound, and the rules' failures come back as they returned them.
  virtual Result<auth::AppendResult> ApproveWithEntry(const Context& ctx, std::string_view id,
                                                      std::string_view workspace_id,
                                                      std::string_view approved_by,
                                                      std::string_view entry, Clock* clock,
                                                      const store::ApprovalRules& rules) = 0;
  // Deletes enrollments expired before `now`, an approved one only once it expired
  // store::kCollectAfterExpiry before it.
  virtual Status CleanExpired(const Context& ctx, Time now) = 0;
  virtual Result<queries::Enrollment> CreateEnrollment(
      const Context& ctx, std::string_view id, std::string_view user_code,
      BytesView poll_secret_hash, std::string_view node_rec, std::string_view info,
      const std::optional<IPAddr>& client_ip, Time expires_at, Time created_at) = 0;
  virtual Result<queries::Enrollment> DenyEnrollment(const Context& ctx, std::string_view id) = 0;
  virtual Result<queries::Enrollment> GetEnrollmentByID(const Context& ctx,
                                                        std::string_view id) = 0;
  virtual Result<queries::Enrollment> GetEnrollmentByUserCode(const Context& ctx,
                                                              std::string_view user_code) = 0;
  virtual Result<auth::TrustPage> GetTrustEntries(const Context& ctx, std::string_view workspace_id,
                                                  std::string_view user_id, std::int64_t from_seq,
                                                  std::int32_t limit) = 0;
  virtual Result<std::vector<auth::Workspace>> ListWorkspaces(const Context& ctx,
                                                              std::string_view user_id) = 0;
  // The whole chain in seq order, no membership check.
  virtual Result<std::vector<std::string>> TrustEntriesByWorkspace(
      const Context& ctx, std::string_view workspace_id) = 0;
  virtual Status UpdateEnrollmentPoll(const Context& ctx, std::string_view id, Time now) = 0;
};

// The identity service's session check (ID and Email only).
using WebAuthenticator = auth::WebAuthenticator;

struct Config {
  std::shared_ptr<enroll::Repository> Repository;   // required
  std::shared_ptr<WebAuthenticator> Auth;           // absent: session calls answer 401
  std::shared_ptr<const iploc::Locator> Locator;    // absent: finds nothing
  std::shared_ptr<ratelimit::Manager> RateLimiter;  // absent: no rate limits
  std::string PublicConsole;                        // every trailing "/" is removed
  std::string PublicRelay;                          // every trailing "/" is removed
  std::vector<std::string> CentralAddrs;            // empty: CentralAddrsFromConsole(PublicConsole)
  ::brimoth::Clock* Clock = &SystemClock();  // null: the system clock; must outlive the service
  ::brimoth::Logger Logger;                  // default: discards
  std::shared_ptr<TaskPool> ReplayPool;      // the replays' signature checks; absent: on the caller
};

inline const Error ErrRepositoryRequired = Error::New("enroll: repo is required");
inline const Error ErrBadApproveEntry = Error::New("enroll: bad approve entry");
inline const Error ErrWorkspaceNodeLimit = Error::New("enroll: workspace node limit reached");

// The five members of a node record, all JSON strings.
struct nodeRecFields {
  std::string ID, Ed25519, X25519, Hostname, MachineHash;
  friend bool operator==(const nodeRecFields&, const nodeRecFields&) = default;
};

// A JSON object whose five members are present and are strings (other members ignored, of
// duplicates the later counts); anything else is "trust_json".
Result<nodeRecFields> parseNodeRec(std::string_view text);

// 19 characters: the first 80 bits of the SHA-256 of the 32 key bytes in Crockford's base32,
// four groups of four joined by "-". The key text is read as lenient unpadded base64url (line
// breaks skipped, unused trailing bits ignored); anything but 32 bytes is "trust_id".
Result<std::string> NodeFingerprint(std::string_view ed25519);

// The node row's information document: every member of `info` (an object) with its value text
// as stored, `default_user` (a JSON string) added or replaced when not empty, the members in
// byte order of their names. An `info` that is not an object gives {} and `default_user`.
std::string nodeInfoDocument(std::string_view info, std::string_view default_user);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Applies the defaults; fails only without a repository (ErrRepositoryRequired).
  static Result<std::shared_ptr<Service>> New(Config cfg);

  // A router of its own with every route; it keeps the service alive.
  net::Handler Handler();
  void RegisterRoutes(net::Router& router);

  void Enroll(net::ResponseWriter& w, net::Request& r);
  void Poll(net::ResponseWriter& w, net::Request& r);
  void Lookup(net::ResponseWriter& w, net::Request& r);
  void Approve(net::ResponseWriter& w, net::Request& r);
  void Deny(net::ResponseWriter& w, net::Request& r);

  // Deletes enrollments expired before `now`; the authentication clean-up calls it.
  Status Cleanup(const Context& ctx, Time now);

  // The poll limiter's key on both routes: the query's enroll_id, else the body's.
  static std::string enrollPollKey(net::Request& r);

 private:
  explicit Service(Config cfg);

  std::optional<auth::User> checkWebSessionAndOrigin(net::ResponseWriter& w, net::Request& r);
  // The state of a fresh chain of the workspace with `entries` applied in order, forks passed
  // over.
  Result<trust::State> replayChain(std::string_view ws,
                                   const std::vector<std::string>& entries) const;
  void writeApproved(net::ResponseWriter& w, net::Request& r, const queries::Enrollment& row);
  // The replacement object of the first of the user's workspaces holding an active node of
  // that machine, or "" when none does.
  std::string findMachineHashDuplicate(const Context& ctx, std::string_view machine_hash, Time now,
                                       const auth::User& user);
  static Status checkNodeLimit(const trust::State& state,
                               const std::optional<std::string>& replaces, int limit, Time now);
  // The node row of an approved node from `state`, the chain with the approval's entry. (The
  // append itself marks a replaced node's row removed.)
  static Result<store::Node> nodeRow(std::string_view ws, const trust::State& state,
                                     const nodeRecFields& node, std::string_view info, Time now);
  Time now() const { return clock_->Now(); }

  std::shared_ptr<enroll::Repository> repo_;
  std::shared_ptr<WebAuthenticator> auth_;
  std::shared_ptr<const iploc::Locator> locator_;
  std::shared_ptr<ratelimit::Manager> rateLimiter_;
  std::string publicConsole_;
  std::string publicRelay_;
  std::vector<std::string> centralAddrs_;
  ::brimoth::Clock* clock_;
  ::brimoth::Logger logger_;
  std::shared_ptr<TaskPool> replayPool_;
};

// Of the active nodes with that machine hash: the smallest id of those whose key has expired by
// `now`, else the smallest id of the live ones, else none.
std::optional<trust::Node> pickReplacementCandidate(const trust::NodeMap& nodes,
                                                    std::string_view machine_hash, Time now);

}  // namespace brimoth::enroll
