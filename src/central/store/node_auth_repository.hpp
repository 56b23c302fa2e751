// The node-request checks' storage port over the store: one adapter, so the executable and every
// test that runs the checks over PostgreSQL read the chain the same way, the incremental read of
// a kept replay included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/store/relay_repository.hpp"

namespace brimoth::store {

// Holds the RelayRepository it reads through and nothing else; safe to share between threads.
class nodeAuthRepository final : public nodeauth::Repository {
 public:
  explicit nodeAuthRepository(RelayRepository repo) : relay(repo) {}

  // The workspace of the node, also of a removed one (its old requests still name it);
  // nodeauth::ErrUnknownNode when the store has no such node, other failures as they came.
  Result<std::string> NodeWorkspace(const Context& ctx, std::string_view node_id) override;
  // Every entry of the workspace, no membership check.
  Result<std::vector<std::string>> TrustEntries(const Context& ctx,
                                                std::string_view workspace_id) override;
  // The entries from seq `from` on, by the primary key.
  Result<std::vector<std::string>> TrustEntriesFrom(const Context& ctx,
                                                    std::string_view workspace_id,
                                                    std::int64_t from) override;
  // The last entry's seq and hash text, by the primary key.
  Result<std::optional<nodeauth::ChainHead>> TrustHead(const Context& ctx,
                                                       std::string_view workspace_id) override;

  RelayRepository relay;
};

}  // namespace brimoth::store
