/*
 * Gives the relay its storage operations: tickets, hourly usage, node status and the trust chain
 * of a workspace. Each database method opens its own transaction on the store, read-only for
 * lookups and normal for writes, and runs one statement in it, so two calls in a row are not
 * atomic together. Lookups fill a local through the closure and return it only once the whole
 * transaction has succeeded. ChainState builds on two of the other methods and on the store's
 * chain cache to obtain the verified state at the current head.
 */
#include "src/central/store/relay_repository.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "src/base/encoding.hpp"
#include "src/central/store/tx_support.hpp"
#include "src/trust/chain_cache.hpp"

namespace brimoth::store {
// Rounds down to the start of the hour, so 13:59:59 becomes 13:00. RecordUsage and GetUsage must
// both use it, or the reads would not line up with the stored hours.
Time UsageHour(Time t) { return std::chrono::floor<std::chrono::hours>(t); }

Status RelayRepository::CreateTicket(const Context& ctx, const Bytes& ticket_hash,
                                     std::string_view user_id, std::string_view node_id,
                                     const Bytes& sid, Time expires_at) const {
  // Checked before a transaction is opened, so a hash of the wrong length never reaches the
  // database.
  if (ticket_hash.size() != kTicketHashSize) return Fail(ErrTicketHashSize);
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).InsertRelayTicket(
        ctx, {ticket_hash, std::string(user_id), std::string(node_id), sid,
              db::Timestamp::At(expires_at)});
  });
}

// Returns used and expired tickets too; only ConsumeTicket decides whether a ticket may be used.
Result<queries::RelayTicket> RelayRepository::GetTicket(const Context& ctx,
                                                        const Bytes& ticket_hash) const {
  queries::RelayTicket out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) {
    return detail::AssignOr(queries::New(tx).GetRelayTicket(ctx, ticket_hash), out, ErrNotFound);
  }));
  return out;
}

// Needs a normal transaction because a successful lookup also marks the ticket used. Checking with
// GetTicket first adds no protection, since another caller can consume the ticket in between; the
// single update is what admits one caller.
Result<queries::RelayTicket> RelayRepository::ConsumeTicket(const Context& ctx,
                                                            const Bytes& ticket_hash,
                                                            Time now) const {
  queries::RelayTicket out;
  BRIMOTH_RETURN_IF_ERROR(store_->Normal(ctx, [&](db::Tx& tx) {
    // Uses an error of its own, ErrTicketNotFound, where the other lookups use ErrNotFound, so
    // callers must test for the right one.
    return detail::AssignOr(
        queries::New(tx).ConsumeRelayTicket(ctx, {ticket_hash, db::Timestamp::At(now)}), out,
        ErrTicketNotFound);
  }));
  return out;
}

Status RelayRepository::DeleteExpiredTickets(const Context& ctx, Time now) const {
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).DeleteExpiredRelayTickets(ctx, db::Timestamp::At(now));
  });
}

Result<queries::CheckUserNodeMembershipRow> RelayRepository::CheckUserNodeMembership(
    const Context& ctx, std::string_view user_id, std::string_view node_id) const {
  queries::CheckUserNodeMembershipRow out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) {
    return detail::AssignOr(
        queries::New(tx).CheckUserNodeMembership(ctx, {std::string(user_id), std::string(node_id)}),
        out, ErrNotFound);
  }));
  return out;
}

// The counts are added to the hour's row: 100 bytes up at 13:05 and 50 at 13:50 leave one row for
// 13:00 with 150. Repeating a call that has already succeeded counts its bytes again.
Status RelayRepository::RecordUsage(const Context& ctx, std::string_view workspace_id, Time at,
                                    std::int64_t bytes_up, std::int64_t bytes_down) const {
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).UpsertRelayUsage(
        ctx, {std::string(workspace_id), db::Timestamp::At(UsageHour(at)), bytes_up, bytes_down});
  });
}

// Both ends are widened to whole hours: from 13:20 to 15:10 returns the rows of 13:00, 14:00 and
// 15:00 as far as they exist. The totals can therefore include traffic from outside the exact
// range.
Result<std::vector<queries::RelayUsage>> RelayRepository::GetUsage(const Context& ctx,
                                                                   std::string_view workspace_id,
                                                                   Time from, Time to) const {
  std::vector<queries::RelayUsage> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(
        out, queries::New(tx).GetRelayUsage(
                 ctx, {std::string(workspace_id), db::Timestamp::At(UsageHour(from)),
                       db::Timestamp::At(UsageHour(to))}));
    return Ok();
  }));
  return out;
}

Result<queries::Node> RelayRepository::GetNodeAnyStatus(const Context& ctx,
                                                        std::string_view node_id) const {
  queries::Node out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) {
    return detail::AssignOr(queries::New(tx).GetNodeAnyStatusByID(ctx, node_id), out, ErrNotFound);
  }));
  return out;
}

Status RelayRepository::UpdateNodeLastSeen(const Context& ctx, std::string_view node_id,
                                           Time at) const {
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).UpdateNodeLastSeen(ctx, {std::string(node_id), db::Timestamp::At(at)});
  });
}

// The status is wrapped as JSON text without being parsed here, so the caller must pass valid
// JSON. A missing version is sent as NULL, which keeps it distinct from an empty string.
Status RelayRepository::UpdateNodeStatus(const Context& ctx, std::string_view node_id,
                                         std::string_view status,
                                         const std::optional<std::string>& version, Time at) const {
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).UpdateNodeStatus(
        ctx, {std::string(node_id), db::Json{std::string(status)}, db::Timestamp::At(at),
              version ? db::NullText::Of(*version) : db::NullText{}});
  });
}

Result<std::vector<queries::TrustEntry>> RelayRepository::GetAllTrustEntries(
    const Context& ctx, std::string_view workspace_id) const {
  std::vector<queries::TrustEntry> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    auto rows = queries::New(tx).GetAllTrustEntries(ctx, workspace_id);
    if (!rows) return Fail(Error::Wrap("get all trust entries", rows.error()));
    out = std::move(*rows);
    return Ok();
  }));
  return out;
}

Result<std::optional<queries::GetTrustHeadRow>> RelayRepository::GetTrustHead(
    const Context& ctx, std::string_view workspace_id) const {
  std::optional<queries::GetTrustHeadRow> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    auto row = queries::New(tx).GetTrustHead(ctx, workspace_id);
    if (!row) {
      // An empty chain is a normal answer: the closure succeeds and out stays empty. Any other
      // error is wrapped and returned, so that a failed read isn't mistaken for an empty chain.
      if (row.error().Is(db::ErrNoRows)) return Ok();
      return Fail(Error::Wrap("get trust head", row.error()));
    }
    out = std::move(*row);
    return Ok();
  }));
  return out;
}

Result<std::vector<queries::TrustEntry>> RelayRepository::GetTrustEntriesFrom(
    const Context& ctx, std::string_view workspace_id, std::int64_t from) const {
  std::vector<queries::TrustEntry> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    // The statement requires a limit, so the largest 32-bit value, 2147483647, stands for none.
    // The entry at from is itself included.
    auto rows = queries::New(tx).GetTrustEntriesFromSeq(
        ctx, {std::string(workspace_id), from, std::numeric_limits<std::int32_t>::max()});
    if (!rows) return Fail(Error::Wrap("get trust entries", rows.error()));
    out = std::move(*rows);
    return Ok();
  }));
  return out;
}

Result<std::shared_ptr<const trust::State>> RelayRepository::ChainState(
    const Context& ctx, std::string_view workspace_id, Time now) const {
  BRIMOTH_ASSIGN_OR_RETURN(auto head, GetTrustHead(ctx, workspace_id));
  // An empty chain is passed on as seq -1 with an empty hash, so it can't be confused with a head
  // at seq 0.
  const std::int64_t seq = head ? head->Seq : -1;
  // The stored hash is raw bytes, while the chain code takes it as base64url text.
  const std::string hash = head ? enc::Base64URL(head->Hash) : std::string();
  return trust::StateAtHead(store_->Chains(), workspace_id, seq, hash, now,
                            [&](std::int64_t from) -> Result<std::vector<std::string>> {
                              BRIMOTH_ASSIGN_OR_RETURN(
                                  auto rows, GetTrustEntriesFrom(ctx, workspace_id, from));
                              std::vector<std::string> texts;
                              texts.reserve(rows.size());
                              // Only the entry texts are handed over, in seq order; the stored
                              // hash and the generated columns are dropped. Moving them is fine
                              // because rows is discarded right after.
                              for (auto& row : rows) texts.push_back(std::move(row.Entry.text));
                              return texts;
                            });
}

}  // namespace brimoth::store
