// The executable's side of the trust-append hooks: the propagator that forwards a new head to
// the relay, and the storage port of the node-request checks over the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/store/relay_repository.hpp"

namespace brimoth::central {

inline const Error ErrTrustRelayUnavailable = Error::New("central: trust relay unavailable");

// What the propagator needs of the relay: sending a workspace's connected nodes the stored
// entries they lack. Failures of single nodes come back joined.
class TrustRelay {
 public:
  virtual ~TrustRelay() = default;
  virtual Status UpdateHead(const Context& ctx, std::string_view workspace_id,
                            std::string_view head, std::int64_t seq) = 0;
};

// Forwards to the relay. Start-up sets `relay` once, before anything is served; until then (or
// when there is no relay at all) every call fails with ErrTrustRelayUnavailable.
class trustPropagator final : public api::Propagator {
 public:
  Status UpdateHead(const Context& ctx, std::string_view workspace_id, std::string_view head,
                    std::int64_t seq) override;

  std::shared_ptr<TrustRelay> relay;
};

// A node id that the store does not know, removed nodes aside.
inline const Error ErrUnknownNode = Error::New("nodeauth: unknown node");

// The storage that checking a node-signed request needs: the node's workspace and that
// workspace's whole chain, entry JSON texts in seq order.
class NodeAuthRepository {
 public:
  virtual ~NodeAuthRepository() = default;
  virtual Result<std::string> NodeWorkspace(const Context& ctx, std::string_view node_id) = 0;
  virtual Result<std::vector<std::string>> TrustEntries(const Context& ctx,
                                                        std::string_view workspace_id) = 0;
};

class nodeAuthRepository final : public NodeAuthRepository {
 public:
  explicit nodeAuthRepository(store::RelayRepository repo) : relay(repo) {}

  // The workspace of the node, also of a removed one (its old requests still name it);
  // ErrUnknownNode when the store has no such node.
  Result<std::string> NodeWorkspace(const Context& ctx, std::string_view node_id) override;
  // Every entry of the workspace, no membership check.
  Result<std::vector<std::string>> TrustEntries(const Context& ctx,
                                                std::string_view workspace_id) override;

  store::RelayRepository relay;
};

}  // namespace brimoth::central
