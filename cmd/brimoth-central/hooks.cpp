/*
 * Forwards new trust heads to the relay for as long as the relay exists.
 */
#include "cmd/brimoth-central/hooks.hpp"

namespace brimoth::central {

Status trustPropagator::UpdateHead(const Context& ctx, std::string_view workspace_id,
                                   std::string_view head, std::int64_t seq) {
  // The locked pointer keeps the relay alive until the call returns.
  auto live = relay.lock();
  if (!live) return Fail(ErrTrustRelayUnavailable);
  return live->UpdateHead(ctx, workspace_id, head, seq);
}

}  // namespace brimoth::central
