// Storage of the relay: single-use session tickets (kept only as SHA-256 hashes), traffic counts
// per workspace and UTC hour, the node look-ups and status writes of node control connections,
// and the raw read of a workspace's whole trust chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/store.hpp"
#include "src/trust/state.hpp"

namespace brimoth::store {

// A ticket that does not exist, is already used, or has expired.
inline const Error ErrTicketNotFound =
    Error::New("store: ticket not found, expired, or already used");
// A ticket hash that is not a SHA-256 digest: refused so a ticket can never be stored in clear.
inline const Error ErrTicketHashSize = Error::New("store: ticket hash must be 32 bytes");

inline constexpr std::size_t kTicketHashSize = 32;

// The start of the UTC hour that holds `t`.
Time UsageHour(Time t);

// Holds the Store it was built over and nothing else; safe to share between threads. Each
// operation is exactly one transaction.
class RelayRepository {
 public:
  explicit RelayRepository(const store::Store& store) : store_(&store) {}

  // A new unused ticket; a hash already stored fails.
  Status CreateTicket(const Context& ctx, const Bytes& ticket_hash, std::string_view user_id,
                      std::string_view node_id, const Bytes& sid, Time expires_at) const;
  // The ticket in any state; ErrNotFound when there is none.
  Result<queries::RelayTicket> GetTicket(const Context& ctx, const Bytes& ticket_hash) const;
  // Marks the ticket used at `now` if it is unused and expires strictly after `now`, and gives
  // the updated row; any other case is ErrTicketNotFound and changes nothing.
  Result<queries::RelayTicket> ConsumeTicket(const Context& ctx, const Bytes& ticket_hash,
                                             Time now) const;
  // Deletes every ticket, used or not, that expired strictly before `now`.
  Status DeleteExpiredTickets(const Context& ctx, Time now) const;
  // The node when the user is a member of its workspace, removed or key-expired included;
  // ErrNotFound otherwise.
  Result<queries::CheckUserNodeMembershipRow> CheckUserNodeMembership(
      const Context& ctx, std::string_view user_id, std::string_view node_id) const;
  // Adds the counts to the workspace's row of the UTC hour of `at`; a failure adds nothing.
  Status RecordUsage(const Context& ctx, std::string_view workspace_id, Time at,
                     std::int64_t bytes_up, std::int64_t bytes_down) const;
  // The workspace's rows from the hour of `from` to the hour of `to`, both included, earliest
  // first.
  Result<std::vector<queries::RelayUsage>> GetUsage(const Context& ctx,
                                                    std::string_view workspace_id, Time from,
                                                    Time to) const;
  // The node row, removed or not; ErrNotFound when there is none.
  Result<queries::Node> GetNodeAnyStatus(const Context& ctx, std::string_view node_id) const;
  // Status and last-seen writes reach removed rows too; an unknown id is no error.
  Status UpdateNodeLastSeen(const Context& ctx, std::string_view node_id, Time at) const;
  // `version` nullopt keeps the stored version; a given one, an empty text too, replaces it.
  Status UpdateNodeStatus(const Context& ctx, std::string_view node_id, std::string_view status,
                          const std::optional<std::string>& version, Time at) const;

  // Every entry of the workspace in ascending seq; no membership check.
  Result<std::vector<queries::TrustEntry>> GetAllTrustEntries(const Context& ctx,
                                                              std::string_view workspace_id) const;

  // The seq and hash of the workspace's last entry, one indexed read; nullopt for an empty
  // chain. No membership check.
  Result<std::optional<queries::GetTrustHeadRow>> GetTrustHead(const Context& ctx,
                                                               std::string_view workspace_id) const;

  // The workspace's entries from seq `from` on, in ascending seq; no membership check.
  Result<std::vector<queries::TrustEntry>> GetTrustEntriesFrom(const Context& ctx,
                                                               std::string_view workspace_id,
                                                               std::int64_t from) const;

  // The state of the workspace's stored chain as a replay at `now` gives it, through the
  // store's kept chains (trust::StateAtHead): one indexed read when a kept chain stands at the
  // stored head, the rows after its own head when it stands at an earlier one. A stored entry that
  // fails its replay is that entry's trust code; a read failure is a storage error.
  Result<std::shared_ptr<const trust::State>> ChainState(const Context& ctx,
                                                         std::string_view workspace_id,
                                                         Time now) const;

  const store::Store& Store() const { return *store_; }

 private:
  const store::Store* store_;
};

inline RelayRepository NewRelayRepository(const Store& store) { return RelayRepository(store); }

}  // namespace brimoth::store
