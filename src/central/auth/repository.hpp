// The storage ports of the identity service: what it asks of storage, and nothing more.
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
#include "src/central/auth/records.hpp"

namespace brimoth::auth {

// A sign-in identity and the account it belongs to (ID and Email only).
struct IdentityMatch {
  ::brimoth::auth::Identity Identity;
  ::brimoth::auth::User User;
};

// A web session and its account (ID and Email only).
struct SessionMatch {
  ::brimoth::auth::User User;
  ::brimoth::auth::Session Session;
};

// An account whether live or soft-deleted; DeletedAt is set for a deleted one.
struct UserWithDeleted {
  ::brimoth::auth::User User;
  std::optional<Time> DeletedAt;
};

// One page of a workspace's trust entries; NextSeq is the first seq not returned, when more
// entries follow.
struct TrustPage {
  std::vector<std::string> Entries;
  std::optional<std::int64_t> NextSeq;
};

// Failures are the identity service's errors: ErrNotFound, ErrAccountConflict,
// ErrUnauthenticated, ErrTrustLimitExceeded, ErrActiveServersRemaining, the records
// ErrAccountDeleted and ErrGenesisConflict, trust codes, or a storage failure.
class Repository {
 public:
  virtual ~Repository() = default;

  virtual Result<int> ActiveServerCount(const Context& ctx, std::string_view user_id) = 0;
  // Ordered against the account's deletion: ErrUnauthenticated once the account is not live.
  // A null clock means the wall clock.
  virtual Result<AppendResult> AppendTrustEntry(const Context& ctx, std::string_view workspace_id,
                                                std::string_view user_id, std::string_view entry,
                                                bool genesis, Clock* clock) = 0;
  // op is "link" or "unlink".
  virtual Status ChangeIdentity(const Context& ctx, std::string_view user_id,
                                const Identity& identity, std::string_view op) = 0;
  // Gives back the user it was handed; on failure the caller still holds it.
  virtual Result<User> CreateAccount(const Context& ctx, const User& user,
                                     const Identity& identity) = 0;
  virtual Status CreateSession(const Context& ctx, const Session& session) = 0;
  virtual Status DeleteSession(const Context& ctx, BytesView hash) = 0;
  virtual Result<Workspace> EnsureWorkspace(const Context& ctx, std::string_view user_id) = 0;
  // The live account of the e-mail (compared without case); when none is live, the most
  // recently deleted one as ErrAccountDeleted; else ErrNotFound.
  virtual Result<User> FindEmail(const Context& ctx, std::string_view email) = 0;
  virtual Result<IdentityMatch> FindIdentity(const Context& ctx, std::string_view provider,
                                             std::string_view subject) = 0;
  virtual Result<SessionMatch> GetSession(const Context& ctx, BytesView hash) = 0;
  virtual Result<TrustPage> GetTrustEntries(const Context& ctx, std::string_view workspace_id,
                                            std::string_view user_id, std::int64_t from_seq,
                                            std::int32_t limit) = 0;
  virtual Result<User> GetUser(const Context& ctx, std::string_view user_id) = 0;
  virtual Result<UserWithDeleted> GetUserWithDeleted(const Context& ctx,
                                                     std::string_view user_id) = 0;
  virtual Result<Workspace> GetWorkspace(const Context& ctx, std::string_view workspace_id,
                                         std::string_view user_id) = 0;
  virtual Result<std::vector<Identity>> Identities(const Context& ctx,
                                                   std::string_view user_id) = 0;
  virtual Result<std::vector<Node>> ListNodes(const Context& ctx,
                                              std::string_view workspace_id) = 0;
  virtual Result<std::vector<Workspace>> ListWorkspaces(const Context& ctx,
                                                        std::string_view user_id) = 0;
  virtual Status RecoverAccount(const Context& ctx, std::string_view user_id) = 0;
  virtual Status RefreshSession(const Context& ctx, BytesView hash, Time now, Time expires_at) = 0;
  virtual Status SoftDeleteAccount(const Context& ctx, std::string_view user_id,
                                   Time deleted_at) = 0;
  virtual Result<History> TrustHistory(const Context& ctx, std::string_view user_id,
                                       std::string_view workspace_id, Time now) = 0;
  virtual Status UpdateLocale(const Context& ctx, std::string_view user_id,
                              std::string_view locale) = 0;
};

// Appends of node-signed requests. Called only once the request's node has been verified as an
// approver of this very workspace, so no membership is checked.
class NodeTrustAppender {
 public:
  virtual ~NodeTrustAppender() = default;

  // A null clock means the wall clock.
  virtual Result<AppendResult> AppendNodeTrustEntry(const Context& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view entry, Clock* clock) = 0;
};

}  // namespace brimoth::auth
