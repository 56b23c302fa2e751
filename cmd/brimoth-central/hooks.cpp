#include "cmd/brimoth-central/hooks.hpp"

namespace brimoth::central {

Status trustPropagator::UpdateHead(const Context& ctx, std::string_view workspace_id,
                                   std::string_view head, std::int64_t seq) {
  auto live = relay.lock();
  if (!live) return Fail(ErrTrustRelayUnavailable);
  return live->UpdateHead(ctx, workspace_id, head, seq);
}

Result<auth::VerifiedNode> authNodeVerifier::Verify(const Context& ctx, const net::Request& r) {
  BRIMOTH_ASSIGN_OR_RETURN(nodeauth::Node node, verifier->Verify(ctx, r));
  return auth::VerifiedNode{std::move(node.ID), std::move(node.WorkspaceID)};
}

}  // namespace brimoth::central
