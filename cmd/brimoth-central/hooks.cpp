#include "cmd/brimoth-central/hooks.hpp"

#include "src/central/store/store.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::central {

Status trustPropagator::UpdateHead(const Context& ctx, std::string_view workspace_id,
                                   std::string_view head, std::int64_t seq) {
  auto live = relay.lock();
  if (!live) return Fail(ErrTrustRelayUnavailable);
  return live->UpdateHead(ctx, workspace_id, head, seq);
}

Result<std::string> nodeAuthRepository::NodeWorkspace(const Context& ctx,
                                                      std::string_view node_id) {
  auto node = relay.GetNodeAnyStatus(ctx, node_id);
  if (!node) {
    if (node.error().Is(store::ErrNotFound)) return Fail(nodeauth::ErrUnknownNode);
    return Fail(node.error());
  }
  return std::move(node->WorkspaceID);
}

Result<std::vector<std::string>> nodeAuthRepository::TrustEntries(const Context& ctx,
                                                                  std::string_view workspace_id) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, relay.GetAllTrustEntries(ctx, workspace_id));
  std::vector<std::string> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) entries.push_back(std::move(row.Entry.text));
  return entries;
}

Result<std::vector<std::string>> nodeAuthRepository::TrustEntriesFrom(
    const Context& ctx, std::string_view workspace_id, std::int64_t from) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, relay.GetTrustEntriesFrom(ctx, workspace_id, from));
  std::vector<std::string> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) entries.push_back(std::move(row.Entry.text));
  return entries;
}

Result<std::optional<nodeauth::ChainHead>> nodeAuthRepository::TrustHead(
    const Context& ctx, std::string_view workspace_id) {
  BRIMOTH_ASSIGN_OR_RETURN(auto row, relay.GetTrustHead(ctx, workspace_id));
  if (!row) return std::nullopt;
  return nodeauth::ChainHead{row->Seq, sig::Encode(row->Hash)};
}

Result<auth::VerifiedNode> authNodeVerifier::Verify(const Context& ctx, const net::Request& r) {
  BRIMOTH_ASSIGN_OR_RETURN(nodeauth::Node node, verifier->Verify(ctx, r));
  return auth::VerifiedNode{std::move(node.ID), std::move(node.WorkspaceID)};
}

}  // namespace brimoth::central
