/*
 * Translates between storage's rows and the relay's own records and errors. A lookup calls the
 * held repository, returns early on failure, and otherwise rebuilds the row as a relay type, with
 * timeOf turning nullable timestamps into optionals. Writes pass their arguments and the resulting
 * status straight through. The methods share nothing but repo_ and take no lock, so ordering and
 * concurrency are decided by the repository.
 */
#include "src/central/relay/store_adapter.hpp"

namespace brimoth::relay {

namespace {

// An invalid timestamp becomes nullopt whatever its time member holds, so a default time can't be
// mistaken for a real expiry or removal.
std::optional<Time> timeOf(const db::Timestamp& t) {
  if (!t.valid) return std::nullopt;
  return t.time;
}

}  // namespace

Result<MembershipRecord> StoreRepositoryAdapter::CheckUserNodeMembership(const Context& ctx,
                                                                         std::string_view user_id,
                                                                         std::string_view node_id) {
  auto row = repo_.CheckUserNodeMembership(ctx, user_id, node_id);
  if (!row) {
    // Only a missing row means "not a member". Mapping other errors the same way would make a
    // storage failure look like a refusal.
    if (row.error().Is(store::ErrNotFound)) return Fail(ErrNotMember);
    return Fail(row.error());
  }
  // Neither time is compared with the present here: a returned row whose KeyExpiresAt has passed
  // still counts as success, so expiry must be judged from the record.
  return MembershipRecord{row->NodeID, row->WorkspaceID, timeOf(row->KeyExpiresAt),
                          timeOf(row->RemovedAt)};
}

Result<TicketRecord> StoreRepositoryAdapter::ConsumeTicket(const Context& ctx,
                                                           const Bytes& ticket_hash, Time now) {
  auto row = repo_.ConsumeTicket(ctx, ticket_hash, now);
  if (!row) {
    // Tickets have their own sentinel, unlike the ErrNotFound of the other lookups; testing for
    // that one here would let storage's error through untranslated.
    if (row.error().Is(store::ErrTicketNotFound)) return Fail(ErrTicketInvalid);
    return Fail(row.error());
  }
  return TicketRecord{row->TicketHash, row->UserID,         row->NodeID,
                      row->Sid,        row->ExpiresAt.time, timeOf(row->UsedAt)};
}

Status StoreRepositoryAdapter::CreateTicket(const Context& ctx, const Bytes& ticket_hash,
                                            std::string_view user_id, std::string_view node_id,
                                            const Bytes& sid, Time expires_at) {
  return repo_.CreateTicket(ctx, ticket_hash, user_id, node_id, sid, expires_at);
}

Status StoreRepositoryAdapter::DeleteExpiredTickets(const Context& ctx, Time now) {
  return repo_.DeleteExpiredTickets(ctx, now);
}

Result<NodeRecord> StoreRepositoryAdapter::GetNode(const Context& ctx, std::string_view node_id) {
  // The lookup by any status keeps a removed node, with RemovedAt set, distinct from one that
  // never existed.
  auto row = repo_.GetNodeAnyStatus(ctx, node_id);
  if (!row) {
    if (row.error().Is(store::ErrNotFound)) return Fail(ErrNodeNotFound);
    return Fail(row.error());
  }
  return NodeRecord{row->NodeID,           row->WorkspaceID,   row->Name,
                    row->MachineHash,      row->Version.value, timeOf(row->KeyExpiresAt),
                    timeOf(row->RemovedAt)};
}

Result<std::vector<std::string>> StoreRepositoryAdapter::GetTrustEntries(
    const Context& ctx, std::string_view workspace_id) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, repo_.GetAllTrustEntries(ctx, workspace_id));
  std::vector<std::string> out;
  out.reserve(rows.size());
  // The texts can be moved out because rows is local and dropped afterwards. Row order is kept,
  // and no rows give an empty list, not an error.
  for (auto& row : rows) out.push_back(std::move(row.Entry.text));
  return out;
}

Result<std::vector<std::string>> StoreRepositoryAdapter::GetTrustEntriesFrom(
    const Context& ctx, std::string_view workspace_id, std::int64_t from) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, repo_.GetTrustEntriesFrom(ctx, workspace_id, from));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.Entry.text));
  return out;
}

Result<std::shared_ptr<const trust::State>> StoreRepositoryAdapter::ChainState(
    const Context& ctx, std::string_view workspace_id, Clock& clock) {
  // Storage gets a fixed time instead of the clock, so a clock that moves on during the call has
  // no effect on it.
  return repo_.ChainState(ctx, workspace_id, clock.Now());
}

Status StoreRepositoryAdapter::RecordUsage(const Context& ctx, std::string_view workspace_id,
                                           Time at, std::int64_t bytes_up,
                                           std::int64_t bytes_down) {
  return repo_.RecordUsage(ctx, workspace_id, at, bytes_up, bytes_down);
}

Status StoreRepositoryAdapter::UpdateNodeLastSeen(const Context& ctx, std::string_view node_id,
                                                  Time at) {
  return repo_.UpdateNodeLastSeen(ctx, node_id, at);
}

Status StoreRepositoryAdapter::UpdateNodeStatus(const Context& ctx, std::string_view node_id,
                                                std::string_view status_json,
                                                const std::optional<std::string>& version,
                                                Time at) {
  // The version stays optional on its way down, so "not given" remains distinct from an empty
  // string.
  return repo_.UpdateNodeStatus(ctx, node_id, status_json, version, at);
}

}  // namespace brimoth::relay
