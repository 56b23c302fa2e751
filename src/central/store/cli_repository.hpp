// Storage of the command-line client's sign-in: the sign-in requests, the read-only bearer
// tokens issued for them, and the node reads and metadata update the CLI sign-in service serves.
// Every operation is exactly one transaction; a missing row, or a row whose guard failed, is
// ErrNotFound.
#pragma once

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
#include "src/central/store/queries/cli.hpp"
#include "src/central/store/queries/nodes.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::store {

// The request can no longer give a token: absent, not approved, or its token already issued.
inline const Error ErrCLIRequestClaimed = Error::New("store: cli request already claimed");

// Revoked tokens and expired ones are kept this long before the clean-up deletes them.
inline constexpr Duration kCLITokenRetention = std::chrono::hours(720);

// Holds the process's Store and the clock that stamps the rows it creates (the wall clock
// unless told otherwise); shared by every request thread.
class CLIRepository {
 public:
  struct TokenAndUser {
    queries::CliToken token;
    std::optional<auth::User> user;  // empty: the account is gone or deleted
  };

  // `clock` must outlive the repository.
  explicit CLIRepository(store::Store store, Clock& clock = SystemClock())
      : store_(std::move(store)), clock_(&clock) {}

  // Inserts a pending request; empty os, hostname and version are stored as NULL.
  Result<queries::CliRequest> CreateCLIRequest(
      const Context& ctx, std::string_view id, std::string_view user_code,
      BytesView poll_secret_hash, std::string_view os, std::string_view hostname,
      std::string_view cli_version, const std::optional<IPAddr>& client_ip, Time expires_at) const;
  Result<queries::CliRequest> GetCLIRequestByID(const Context& ctx, std::string_view id) const;
  Result<queries::CliRequest> GetCLIRequestByUserCode(const Context& ctx,
                                                      std::string_view user_code) const;
  // Only a pending request (ErrNotFound otherwise), and only in the name of a live account
  // (auth::ErrUnauthenticated otherwise); its expiry is the caller's test. The account's row is
  // share-locked first, so an approval and the account's deletion order whole: the deletion
  // ends a request approved before it, and an approval after it is refused.
  Result<queries::CliRequest> ApproveCLIRequest(const Context& ctx, std::string_view id,
                                                std::string_view user_id) const;
  Result<queries::CliRequest> DenyCLIRequest(const Context& ctx, std::string_view id) const;
  Status UpdateCLIRequestPoll(const Context& ctx, std::string_view id, Time at) const;

  // Claims the approved request for the new token and inserts the token, in one transaction:
  // at most one token is ever issued per request. A request approved by a user other than
  // `user_id`, or one whose account is not live, is not claimed: ErrCLIRequestClaimed, and
  // nothing changes. The account's row is share-locked first, so a token issued before the
  // account's deletion is revoked by it and none is issued after it.
  Result<queries::CliToken> ClaimAndIssueToken(const Context& ctx, std::string_view request_id,
                                               std::string_view token_id, BytesView token_hash,
                                               std::string_view user_id, std::string_view os,
                                               std::string_view hostname, Time expires_at) const;
  // The token of that hash (revoked and expired ones included) and its user, in one read.
  Result<TokenAndUser> GetCLITokenAndUser(const Context& ctx, BytesView token_hash) const;
  Status UpdateCLITokenLastUsed(const Context& ctx, std::string_view token_id, Time at) const;
  Result<queries::CliToken> RevokeCLIToken(const Context& ctx, std::string_view token_id,
                                           std::string_view user_id, Time at) const;
  Result<queries::CliToken> RevokeCLITokenByHash(const Context& ctx, BytesView token_hash,
                                                 Time at) const;
  Result<std::vector<queries::ListCLITokensByUserRow>> ListCLITokensByUser(
      const Context& ctx, std::string_view user_id) const;
  // Deletes the requests expired before `now` (an approved one whose token is not claimed yet
  // only once it expired kCollectAfterExpiry before it), then the tokens revoked or expired more
  // than kCLITokenRetention before it.
  Status CleanExpired(const Context& ctx, Time now) const;

  // The nodes (not removed, by name) of a workspace read in one transaction with the user's
  // membership of it; nullopt when the membership is not there or could not be read (a failure
  // before it is known), an error when the list could not be read.
  Result<std::optional<std::vector<queries::Node>>> ListMemberNodes(const Context& ctx,
                                                                    std::string_view workspace_id,
                                                                    std::string_view user_id) const;
  Result<queries::Node> GetNodeByID(const Context& ctx, std::string_view node_id) const;
  // An empty name keeps the stored name; no tag list keeps the stored tags.
  Result<queries::Node> UpdateNodeMetadata(
      const Context& ctx, std::string_view node_id, std::string_view name,
      const std::optional<std::vector<std::string>>& tags) const;

  const store::Store& Store() const { return store_; }

 private:
  store::Store store_;
  Clock* clock_;
};

inline CLIRepository NewCLIRepository(store::Store store, Clock& clock = SystemClock()) {
  return CLIRepository(std::move(store), clock);
}

}  // namespace brimoth::store
