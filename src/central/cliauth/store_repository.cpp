/*
 * Adapts storage's CLI repository to the storage port that the sign-in service calls, so the
 * service depends on the Repository interface and not on storage's class. The store given to the
 * factory is moved down into a single repo_, and each call then goes straight to that object with
 * its arguments in the same order. Results and errors come back as repo_ gives them, except for
 * the token-and-user lookup, whose pair is rebuilt in the service's own type. No rule, retry or
 * cache is added here, so a change of behaviour belongs in storage or in the service.
 */
#include "src/central/cliauth/store_repository.hpp"

#include "src/central/store/cli_repository.hpp"

namespace brimoth::cliauth {

namespace {

// Sits in the unnamed namespace, so other code reaches it only through the factory at the end and
// the Repository interface.
class storeRepository final : public Repository {
 public:
  explicit storeRepository(store::Store st) : repo_(store::NewCLIRepository(std::move(st))) {}

  Result<queries::CliRequest> ApproveCLIRequest(const Context& ctx, std::string_view id,
                                                std::string_view user_id) override {
    return repo_.ApproveCLIRequest(ctx, id, user_id);
  }
  Result<queries::CliToken> ClaimAndIssueToken(const Context& ctx, std::string_view request_id,
                                               std::string_view token_id, BytesView token_hash,
                                               std::string_view user_id, std::string_view os,
                                               std::string_view hostname,
                                               Time expires_at) override {
    return repo_.ClaimAndIssueToken(ctx, request_id, token_id, token_hash, user_id, os, hostname,
                                    expires_at);
  }
  Status CleanExpired(const Context& ctx, Time now) override {
    return repo_.CleanExpired(ctx, now);
  }
  Result<queries::CliRequest> CreateCLIRequest(const Context& ctx, std::string_view id,
                                               std::string_view user_code,
                                               BytesView poll_secret_hash, std::string_view os,
                                               std::string_view hostname,
                                               std::string_view cli_version,
                                               const std::optional<IPAddr>& client_ip,
                                               Time expires_at) override {
    return repo_.CreateCLIRequest(ctx, id, user_code, poll_secret_hash, os, hostname, cli_version,
                                  client_ip, expires_at);
  }
  Result<queries::CliRequest> DenyCLIRequest(const Context& ctx, std::string_view id) override {
    return repo_.DenyCLIRequest(ctx, id);
  }
  Result<queries::CliRequest> GetCLIRequestByID(const Context& ctx, std::string_view id) override {
    return repo_.GetCLIRequestByID(ctx, id);
  }
  Result<queries::CliRequest> GetCLIRequestByUserCode(const Context& ctx,
                                                      std::string_view user_code) override {
    return repo_.GetCLIRequestByUserCode(ctx, user_code);
  }
  Result<TokenAndUser> GetCLITokenAndUser(const Context& ctx, BytesView token_hash) override {
    // This result cannot be returned directly, because storage's pair and the service's
    // TokenAndUser are separate types. A failure returns from inside the macro, so the moves below
    // run only on a real result. Both halves can be moved out because got is not used again.
    BRIMOTH_ASSIGN_OR_RETURN(auto got, repo_.GetCLITokenAndUser(ctx, token_hash));
    return TokenAndUser{std::move(got.token), std::move(got.user)};
  }
  Result<queries::Node> GetNodeByID(const Context& ctx, std::string_view node_id) override {
    return repo_.GetNodeByID(ctx, node_id);
  }
  Result<std::vector<queries::ListCLITokensByUserRow>> ListCLITokensByUser(
      const Context& ctx, std::string_view user_id) override {
    return repo_.ListCLITokensByUser(ctx, user_id);
  }
  // Callers must keep three outcomes apart: a failed Result, an empty optional, and a list that
  // may itself be empty. ListNodes answers them with an internal error, a refusal and a JSON
  // array.
  Result<std::optional<std::vector<queries::Node>>> ListMemberNodes(
      const Context& ctx, std::string_view workspace_id, std::string_view user_id) override {
    return repo_.ListMemberNodes(ctx, workspace_id, user_id);
  }
  Result<queries::CliToken> RevokeCLIToken(const Context& ctx, std::string_view token_id,
                                           std::string_view user_id, Time now) override {
    return repo_.RevokeCLIToken(ctx, token_id, user_id, now);
  }
  Result<queries::CliToken> RevokeCLITokenByHash(const Context& ctx, BytesView token_hash,
                                                 Time now) override {
    return repo_.RevokeCLITokenByHash(ctx, token_hash, now);
  }
  Status UpdateCLIRequestPoll(const Context& ctx, std::string_view id, Time now) override {
    return repo_.UpdateCLIRequestPoll(ctx, id, now);
  }
  Status UpdateCLITokenLastUsed(const Context& ctx, std::string_view token_id, Time now) override {
    return repo_.UpdateCLITokenLastUsed(ctx, token_id, now);
  }
  // Absent tags and an empty list are different requests, so the optional is passed on whole and
  // not flattened to a vector.
  Result<queries::Node> UpdateNodeMetadata(
      const Context& ctx, std::string_view node_id, std::string_view name,
      const std::optional<std::vector<std::string>>& tags) override {
    return repo_.UpdateNodeMetadata(ctx, node_id, name, tags);
  }

 private:
  store::CLIRepository repo_;
};

}  // namespace

std::shared_ptr<Repository> NewStoreRepository(store::Store store) {
  return std::make_shared<storeRepository>(std::move(store));
}

}  // namespace brimoth::cliauth
