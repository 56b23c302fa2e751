/*
 * Adapts the relay store's reads to the port that the node-request checks use. Each method hands
 * its arguments to one relay query and turns the rows into the port's plain types: a workspace id,
 * entry texts, or a sequence number with an encoded hash. Nothing is cached here, so each answer
 * comes from a fresh read.
 */
#include "src/central/store/node_auth_repository.hpp"

#include <utility>

#include "src/sig/sig.hpp"

namespace brimoth::store {

Result<std::string> nodeAuthRepository::NodeWorkspace(const Context& ctx,
                                                      std::string_view node_id) {
  auto node = relay.GetNodeAnyStatus(ctx, node_id);
  if (!node) {
    // Not-found alone is translated. Other errors keep their identity, so an outage of the store
    // is not taken for a node that does not exist.
    if (node.error().Is(ErrNotFound)) return Fail(nodeauth::ErrUnknownNode);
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

Result<std::vector<std::string>> nodeAuthRepository::TrustEntriesFrom(const Context& ctx,
                                                                      std::string_view workspace_id,
                                                                      std::int64_t from) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, relay.GetTrustEntriesFrom(ctx, workspace_id, from));
  std::vector<std::string> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) entries.push_back(std::move(row.Entry.text));
  return entries;
}

Result<std::optional<nodeauth::ChainHead>> nodeAuthRepository::TrustHead(
    const Context& ctx, std::string_view workspace_id) {
  BRIMOTH_ASSIGN_OR_RETURN(auto row, relay.GetTrustHead(ctx, workspace_id));
  // A workspace without entries is a success without a value, not an error.
  if (!row) return std::nullopt;
  return nodeauth::ChainHead{row->Seq, sig::Encode(row->Hash)};
}

}  // namespace brimoth::store
