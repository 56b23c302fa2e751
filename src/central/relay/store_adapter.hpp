// The relay's storage port over storage's relay repository.
#pragma once

#include <memory>

#include "src/central/relay/relay.hpp"
#include "src/central/store/relay_repository.hpp"

namespace brimoth::relay {

// Each operation calls storage's operation of the same name, except GetNode (removed nodes
// too) and GetTrustEntries and GetTrustEntriesFrom (entry texts only). Storage's "not found" errors
// become ErrTicketInvalid, ErrNotMember and ErrNodeNotFound; every other error passes as it is,
// with an empty record.
class StoreRepositoryAdapter final : public Repository {
 public:
  explicit StoreRepositoryAdapter(store::RelayRepository repo) : repo_(repo) {}

  Result<MembershipRecord> CheckUserNodeMembership(const Context& ctx, std::string_view user_id,
                                                   std::string_view node_id) override;
  Result<TicketRecord> ConsumeTicket(const Context& ctx, const Bytes& ticket_hash,
                                     Time now) override;
  Status CreateTicket(const Context& ctx, const Bytes& ticket_hash, std::string_view user_id,
                      std::string_view node_id, const Bytes& sid, Time expires_at) override;
  Status DeleteExpiredTickets(const Context& ctx, Time now) override;
  Result<NodeRecord> GetNode(const Context& ctx, std::string_view node_id) override;
  Result<std::vector<std::string>> GetTrustEntries(const Context& ctx,
                                                   std::string_view workspace_id) override;
  Result<std::vector<std::string>> GetTrustEntriesFrom(const Context& ctx,
                                                       std::string_view workspace_id,
                                                       std::int64_t from) override;
  // Through storage's kept chains, at one reading of the clock.
  Result<std::shared_ptr<const trust::State>> ChainState(const Context& ctx,
                                                         std::string_view workspace_id,
                                                         Clock& clock) override;
  Status RecordUsage(const Context& ctx, std::string_view workspace_id, Time at,
                     std::int64_t bytes_up, std::int64_t bytes_down) override;
  Status UpdateNodeLastSeen(const Context& ctx, std::string_view node_id, Time at) override;
  Status UpdateNodeStatus(const Context& ctx, std::string_view node_id,
                          std::string_view status_json, const std::optional<std::string>& version,
                          Time at) override;

 private:
  store::RelayRepository repo_;
};

inline std::shared_ptr<Repository> NewStoreRepositoryAdapter(store::RelayRepository repo) {
  return std::make_shared<StoreRepositoryAdapter>(repo);
}

}  // namespace brimoth::relay
