// The statements of CLI sign-in requests and CLI tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/ip.hpp"
#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A row of cli_requests.
struct CliRequest {
  std::string ID;
  std::string UserCode;
  Bytes PollSecretHash;
  db::NullText Os;
  db::NullText Hostname;
  db::NullText CliVersion;
  std::optional<IPAddr> ClientIp;
  std::string Status;
  db::NullText UserID;
  db::NullText TokenID;
  db::Timestamp ExpiresAt;
  db::Timestamp LastPollAt;
  db::Timestamp CreatedAt;

  bool operator==(const CliRequest&) const = default;
};

// A row of cli_tokens.
struct CliToken {
  std::string ID;
  std::string UserID;
  Bytes TokenHash;
  std::string Scope;
  db::NullText Os;
  db::NullText Hostname;
  db::Timestamp CreatedAt;
  db::Timestamp ExpiresAt;
  db::Timestamp LastUsedAt;
  db::Timestamp RevokedAt;

  bool operator==(const CliToken&) const = default;
};

// A row of cli_tokens without its hash.
struct ListCLITokensByUserRow {
  std::string ID;
  std::string UserID;
  std::string Scope;
  db::NullText Os;
  db::NullText Hostname;
  db::Timestamp CreatedAt;
  db::Timestamp ExpiresAt;
  db::Timestamp LastUsedAt;
  db::Timestamp RevokedAt;

  bool operator==(const ListCLITokensByUserRow&) const = default;
};

struct CreateCLIRequestParams {
  std::string ID;
  std::string UserCode;
  Bytes PollSecretHash;
  db::NullText Os;
  db::NullText Hostname;
  db::NullText CliVersion;
  std::optional<IPAddr> ClientIp;
  db::Timestamp ExpiresAt;
  db::Timestamp CreatedAt;
};

struct CreateCLITokenParams {
  std::string ID;
  std::string UserID;
  Bytes TokenHash;
  std::string Scope;
  db::NullText Os;
  db::NullText Hostname;
  db::Timestamp CreatedAt;
  db::Timestamp ExpiresAt;
};

// The CLI sign-in statements over one DBTX. Status changes are guarded updates that return the
// row: db::ErrNoRows means the guard did not hold.
class CLIQueries {
 public:
  explicit CLIQueries(DBTX& db) : db_(&db) {}

  Result<CliRequest> CreateCLIRequest(const Context& ctx, const CreateCLIRequestParams& arg);
  Result<CliRequest> GetCLIRequestByID(const Context& ctx, std::string_view id);
  Result<CliRequest> GetCLIRequestByUserCode(const Context& ctx, std::string_view user_code);
  Result<CliRequest> ApproveCLIRequest(const Context& ctx, std::string_view id,
                                       std::string_view user_id);
  Result<CliRequest> DenyCLIRequest(const Context& ctx, std::string_view id);
  Result<CliRequest> ClaimCLIRequestToken(const Context& ctx, std::string_view id,
                                          std::string_view token_id);
  Status UpdateCLIRequestPoll(const Context& ctx, std::string_view id, db::Timestamp at);
  // Moves the user's approved requests without a token to "expired", for good.
  Status EndUnclaimedCLIRequestsForUser(const Context& ctx, std::string_view user_id);
  // Requests expired before `before`, but an approved one without a token only when it expired
  // before `unclaimed_before`.
  Status DeleteExpiredCLIRequests(const Context& ctx, db::Timestamp before,
                                  db::Timestamp unclaimed_before);

  Result<CliToken> CreateCLIToken(const Context& ctx, const CreateCLITokenParams& arg);
  Result<CliToken> GetCLITokenByHash(const Context& ctx, BytesView token_hash);
  Result<std::vector<ListCLITokensByUserRow>> ListCLITokensByUser(const Context& ctx,
                                                                  std::string_view user_id);
  Result<CliToken> RevokeCLIToken(const Context& ctx, std::string_view id, db::Timestamp at,
                                  std::string_view user_id);
  Result<CliToken> RevokeCLITokenByHash(const Context& ctx, BytesView token_hash, db::Timestamp at);
  // Revokes every live token of a user at once; tokens revoked earlier keep their time.
  Status RevokeCLITokensForUser(const Context& ctx, std::string_view user_id, db::Timestamp at);
  Status UpdateCLITokenLastUsed(const Context& ctx, std::string_view id, db::Timestamp at);
  // Tokens revoked before the cutoff, or expired before it.
  Status DeleteExpiredCLITokens(const Context& ctx, db::Timestamp cutoff);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
