// The executable's side of the trust-append hooks: the propagator that hands a new head to the
// relay, and the storage port of the node-request checks over the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/store/relay_repository.hpp"

namespace brimoth::central {

inline const Error ErrTrustRelayUnavailable = Error::New("central: trust relay unavailable");

// Hands every new head to the relay, which pushes the stored entries its connected nodes of the
// workspace lack; failures of single nodes come back joined. Start-up sets `relay` once, before
// anything is served. The relay is held weakly, as the route table holds it: the server owns it
// and closes it at shutdown. Until it is set, and once it is gone, every call fails with
// ErrTrustRelayUnavailable.
class trustPropagator final : public api::Propagator {
 public:
  Status UpdateHead(const Context& ctx, std::string_view workspace_id, std::string_view head,
                    std::int64_t seq) override;

  std::weak_ptr<relay::Relay> relay;
};

// The node-request checks' storage over the store.
class nodeAuthRepository final : public nodeauth::Repository {
 public:
  explicit nodeAuthRepository(store::RelayRepository repo) : relay(repo) {}

  // The workspace of the node, also of a removed one (its old requests still name it);
  // nodeauth::ErrUnknownNode when the store has no such node.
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

  store::RelayRepository relay;
};

// The node-request checks as the identity service's NodeVerifier.
class authNodeVerifier final : public auth::NodeVerifier {
 public:
  explicit authNodeVerifier(std::shared_ptr<nodeauth::Verifier> v) : verifier(std::move(v)) {}
  Result<auth::VerifiedNode> Verify(const Context& ctx, const net::Request& r) override;

  std::shared_ptr<nodeauth::Verifier> verifier;
};

}  // namespace brimoth::central
