// Storage of the identity service: accounts, identities, web sessions, workspaces and their
// trust chains, account deletion, recovery and purge. Every operation is exactly one
// transaction, and every failure leaves as one of the identity service's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::store {

// Bounds of one workspace's chain: every append reads and replays the whole chain.
inline constexpr std::int64_t maxTrustEntries = 100000;
inline constexpr std::int64_t maxTrustBytes = 67108864;
// Most bytes of one entry as the database renders it: nodes get each entry in that rendering,
// and alone in a trust_append message it must still fit one frame (30 bytes around it).
inline constexpr std::int64_t maxTrustEntryBytes = 69969;

// A soft-deleted account past its grace period, as the purge job needs it.
struct PermanentDeleteCandidate {
  std::string ID;
  std::string Email;
  std::string Locale;
  Time DeletedAt{};

  friend bool operator==(const PermanentDeleteCandidate&,
                         const PermanentDeleteCandidate&) = default;
};

// The one mapping of storage failures to the identity service's errors: a missing row becomes
// auth::ErrNotFound, a unique violation auth::ErrAccountConflict, the service's own sentinels
// stay, and anything else is a fresh auth::StorageFailure(err), which keeps `err` for the log.
Error authError(const Error& err);

// The trust operations' mapping, run in front of authError: trust codes, the trust limit and
// the genesis conflict pass unchanged.
Error trustError(const Error& err);

// Holds the process's Store and nothing else; shared by every request thread.
class AuthRepository : public auth::Repository, public auth::NodeTrustAppender {
 public:
  explicit AuthRepository(Store store) : store_(std::move(store)) {}

  // Trust entries.
  Result<auth::TrustPage> GetTrustEntries(const Context& ctx, std::string_view workspace_id,
                                          std::string_view user_id, std::int64_t from_seq,
                                          std::int32_t limit) override;
  Result<auth::AppendResult> AppendTrustEntry(const Context& ctx, std::string_view workspace_id,
                                              std::string_view user_id, std::string_view entry,
                                              bool genesis, Clock* clock) override;
  Result<auth::AppendResult> AppendNodeTrustEntry(const Context& ctx, std::string_view workspace_id,
                                                  std::string_view entry, Clock* clock) override;

  // Workspaces and membership.
  Result<auth::Workspace> EnsureWorkspace(const Context& ctx, std::string_view user_id) override;
  Result<auth::User> GetUser(const Context& ctx, std::string_view user_id) override;
  Status UpdateLocale(const Context& ctx, std::string_view user_id,
                      std::string_view locale) override;
  Result<std::vector<auth::Workspace>> ListWorkspaces(const Context& ctx,
                                                      std::string_view user_id) override;
  Result<auth::Workspace> GetWorkspace(const Context& ctx, std::string_view workspace_id,
                                       std::string_view user_id) override;
  Result<std::vector<auth::Node>> ListNodes(const Context& ctx,
                                            std::string_view workspace_id) override;

  // Accounts, identities and sessions.
  Result<auth::IdentityMatch> FindIdentity(const Context& ctx, std::string_view provider,
                                           std::string_view subject) override;
  Result<auth::User> FindEmail(const Context& ctx, std::string_view email) override;
  Result<auth::User> CreateAccount(const Context& ctx, const auth::User& user,
                                   const auth::Identity& identity) override;
  Status CreateSession(const Context& ctx, const auth::Session& session) override;
  Result<auth::SessionMatch> GetSession(const Context& ctx, BytesView hash) override;
  Status RefreshSession(const Context& ctx, BytesView hash, Time now, Time expires_at) override;
  Status DeleteSession(const Context& ctx, BytesView hash) override;
  // Deletes every session expired or 90 days old at `now`.
  Status Cleanup(const Context& ctx, Time now);
  Result<auth::History> TrustHistory(const Context& ctx, std::string_view user_id,
                                     std::string_view workspace_id, Time now) override;
  Status ChangeIdentity(const Context& ctx, std::string_view user_id,
                        const auth::Identity& identity, std::string_view op) override;
  Result<std::vector<auth::Identity>> Identities(const Context& ctx,
                                                 std::string_view user_id) override;

  // Account deletion, recovery and purge.
  Result<int> ActiveServerCount(const Context& ctx, std::string_view user_id) override;
  // Marks the live account deleted, ends its web sessions, its CLI requests approved but not yet
  // claimed and its CLI tokens; auth::ErrActiveServersRemaining, with nothing changed, while a
  // workspace of it holds an active node; auth::ErrNotFound for no live account. It holds the
  // account's row from its first statement, so it orders whole against an enrollment approval,
  // a CLI approval or a token claim in the account's name, each of which share-locks that row
  // first.
  Status SoftDeleteAccount(const Context& ctx, std::string_view user_id, Time deleted_at) override;
  Status RecoverAccount(const Context& ctx, std::string_view user_id) override;
  Result<auth::UserWithDeleted> GetUserWithDeleted(const Context& ctx,
                                                   std::string_view user_id) override;
  Result<std::vector<PermanentDeleteCandidate>> ListUsersForPermanentDelete(const Context& ctx,
                                                                            Time cutoff);
  // Holds the account's row for the whole purge; auth::ErrNotFound, with nothing done, when the
  // account is no longer a deleted one (purged meanwhile, by another process too, or recovered).
  Status PermanentlyDeleteUser(const Context& ctx, std::string_view user_id, std::string_view email,
                               Time now);

 private:
  Store store_;
};

inline AuthRepository NewAuthRepository(Store store) { return AuthRepository(std::move(store)); }

}  // namespace brimoth::store
