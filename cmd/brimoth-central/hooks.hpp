// The executable's side of the trust-append hooks: the propagator that hands a new head to the
// relay, and the storage of the node-request checks.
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
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/store/node_auth_repository.hpp"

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

// The node-request checks' storage over the store, which keeps the one adapter that tests share.
using store::nodeAuthRepository;

}  // namespace brimoth::central
