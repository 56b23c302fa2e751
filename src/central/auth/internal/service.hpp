// Internal to src/central/auth: the handlers and the state behind the public Auth, which holds
// one of these and hands its routes and its session check over to it. Not for other folders.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/crypto.hpp"
#include "src/base/error.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/expiring_store.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/auth/signin.hpp"
#include "src/central/auth/trust.hpp"
#include "src/net/http.hpp"
#include "src/net/http_client.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::auth {

class Auth::Impl : public std::enable_shared_from_this<Auth::Impl> {
 public:
  // The routes of Auth::Handler; the handler keeps this alive.
  net::Handler Handler();
  // What Auth::Cleanup does.
  Status Cleanup(const Context& ctx, Time now) BRIMOTH_EXCLUDES(mu_);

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

}  // namespace brimoth::auth
