// Browser device pairing. A signed-in browser without a device key posts a new public key and
// gets a pair code; the owner's console or an approver node looks the code up and appends an
// "add_device" entry through the trust endpoints; the browser polls until the device is in one
// of the user's chains. The service has no approval of its own: a device is approved when a
// chain of one of its owner's workspaces holds it.
//
// The service keeps nothing in memory: every request reads storage and replays the chains it
// needs. Thread safety: one Service serves every request thread; it holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "src/central/auth/records.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/ratelimit/manager.hpp"
#include "src/central/store/device_repository.hpp"
#include "src/net/http.hpp"
#include "src/net/router.hpp"
#include "src/trust/chain_cache.hpp"

namespace brimoth::devices {

using store::PendingDevice;

inline const Error ErrMissingDependencies = Error::New("devices: repo and auth are required");
inline const Error ErrInvalidName = Error::New("devices: invalid name");
inline const Error ErrInvalidPlatform = Error::New("devices: invalid platform");

// A request lives this long; at most this many may be open per user.
inline constexpr std::chrono::seconds kPendingLifetime{600};
inline constexpr int kMaxOpenRequests = 3;
inline constexpr int kPairCodeTries = 5;
// A denial reads the owner's chains at most this often while appends keep moving them.
inline constexpr int kDenyReads = 5;
inline constexpr std::size_t kMaxCreateBody = 65536;
inline constexpr std::int32_t kPageSize = 1000;

// The web identity service as the pairing service uses it.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The signed-in user (only ID is used); any failure answers 401. Call before writing.
  virtual Result<auth::User> Authenticate(const net::Request& r, net::ResponseWriter& w) = 0;
  // The console origin that state-changing requests must carry.
  virtual std::string Origin() const = 0;
};

// The storage of pairing requests and what the service reads of the chains. Failures: the
// request lookups and DenyPendingDevice give store::ErrNotFound; DenyPendingDevice gives
// store::ErrChainMoved when the owner's chains are no longer at the heads `seen`;
// CreatePendingDevice gives store::ErrPendingDeviceLimit or store::ErrPairCodeTaken;
// GetTrustEntries gives auth::ErrNotFound when the user is not a member.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status CleanExpiredPendingDevices(const Context& ctx, Time now) = 0;
  virtual Status CreatePendingDevice(const Context& ctx, const PendingDevice& request,
                                     int limit) = 0;
  virtual Result<PendingDevice> DenyPendingDevice(const Context& ctx, std::string_view id, Time at,
                                                  const store::ChainHeads& seen) = 0;
  virtual Result<std::map<std::string, Time>> DeviceLastSeen(const Context& ctx,
                                                             std::string_view workspace_id) = 0;
  virtual Result<PendingDevice> GetPendingDeviceByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<PendingDevice> GetPendingDeviceByPairCode(const Context& ctx,
                                                           std::string_view pair_code) = 0;
  virtual Result<auth::TrustPage> GetTrustEntries(const Context& ctx, std::string_view workspace_id,
                                                  std::string_view user_id, std::int64_t from_seq,
                                                  std::int32_t limit) = 0;
  // The user's workspaces, oldest first.
  virtual Result<std::vector<auth::Workspace>> ListWorkspaces(const Context& ctx,
                                                              std::string_view user_id) = 0;
  virtual Status MarkPendingDeviceApproved(const Context& ctx, std::string_view id,
                                           std::int64_t seq) = 0;
  virtual Status TouchDevice(const Context& ctx, std::string_view device_id,
                             std::string_view workspace_id, std::string_view user_id, Time at) = 0;
};

// Checks node-signed lookups. A refusal Is nodeauth::ErrRejected.
class NodeVerifier {
 public:
  virtual ~NodeVerifier() = default;
  virtual bool Present(const net::Request& r) const = 0;
  virtual Result<nodeauth::Node> Verify(const Context& ctx, const net::Request& r) = 0;
};

// Storage's DeviceRepository as the Repository, and the node-request verifier as the
// NodeVerifier.
std::shared_ptr<Repository> NewStoreRepository(store::DeviceRepository repo);
std::shared_ptr<NodeVerifier> NewNodeVerifier(std::shared_ptr<nodeauth::Verifier> verifier);

struct Config {
  std::shared_ptr<::brimoth::devices::Repository> Repository;  // refused when unset
  std::shared_ptr<Authenticator> Auth;                         // refused when unset
  // Its DevicesPending limiter throttles new requests; none: no throttling.
  std::shared_ptr<ratelimit::Manager> RateLimiter;
  ::brimoth::Clock* Clock = &SystemClock();  // null: the system clock; must outlive the service
  ::brimoth::Logger Logger;                  // default: discards
  std::shared_ptr<NodeVerifier> NodeAuth;    // none: node-signed lookups answer 401
  // Replayed chains kept between requests: the store's own in a server, shared with its
  // appends and other readers; none: a cache of the service's own.
  std::shared_ptr<trust::ChainCache> Chains;
};

struct chainView;
class viewCache;

class Service;

// Fails with ErrMissingDependencies without Repository or Auth.
Result<std::shared_ptr<Service>> New(Config cfg);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Every route at the root and under "/api/v1". The handler keeps the service alive.
  net::Handler Handler();
  // POST /devices/pending, GET /devices/pending/{pair_code}, GET
  // /devices/pending/{pending_id}/status, POST /devices/pending/{pending_id}/deny, GET
  // /workspaces/{ws}/devices.
  void RegisterRoutes(net::Router& router);

  // Deletes every request that expired before `now`.
  ::brimoth::Status Cleanup(const Context& ctx, Time now);

  void Create(net::ResponseWriter& w, net::Request& r);
  void Lookup(net::ResponseWriter& w, net::Request& r);
  void Status(net::ResponseWriter& w, net::Request& r);
  void Deny(net::ResponseWriter& w, net::Request& r);
  void List(net::ResponseWriter& w, net::Request& r);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  friend Result<std::shared_ptr<Service>> New(Config cfg);
  Service();

  struct found {
    std::string ws;
    std::int64_t seq = 0;
  };

  // The cross-site check and the session of Create and Deny; nullopt once answered.
  std::optional<auth::User> mutating(net::ResponseWriter& w, net::Request& r);
  // The request when it is the user's; nullopt once answered (404 for someone else's).
  template <class Reader>
  std::optional<PendingDevice> loadOwned(net::ResponseWriter& w, net::Request& r,
                                         const auth::User& user, Reader&& read);
  // The workspace and seq at which one of the user's chains holds the device, revoked or not.
  // When `heads` is given and the device is in none, it receives the head seq of every chain
  // read.
  Result<std::optional<found>> findDevice(const Context& ctx, std::string_view user_id,
                                          std::string_view device_id,
                                          store::ChainHeads* heads = nullptr);
  // The chain's state and its devices' origins (entries read in pages of 1000 following the
  // next seq; forks passed over): the last view while the chain's last entry is unchanged, else
  // that view brought forward by the entries after it, the state from the kept chains;
  // auth::ErrNotFound when the user may not read it.
  Result<std::shared_ptr<const chainView>> chainOf(const Context& ctx, std::string_view ws,
                                                   std::string_view user_id, Time now);

  std::shared_ptr<::brimoth::devices::Repository> repo_;
  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ratelimit::Manager> rateLimiter_;
  ::brimoth::Clock* clock_ = nullptr;
  ::brimoth::Logger logger_;
  std::shared_ptr<NodeVerifier> nodeAuth_;
  std::unique_ptr<viewCache> cache_;
  std::shared_ptr<trust::ChainCache> chains_;
};

}  // namespace brimoth::devices
