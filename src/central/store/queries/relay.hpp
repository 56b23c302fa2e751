// The statements of relay tickets and relay usage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A whole row of relay_tickets. Only the SHA-256 of a ticket is kept, never the ticket.
struct RelayTicket {
  Bytes TicketHash;
  std::string UserID;
  std::string NodeID;
  Bytes Sid;
  db::Timestamp ExpiresAt;
  // NULL until the ticket is consumed, then the time passed as Now.
  db::Timestamp UsedAt;

  // Compares UsedAt too, so copies of one ticket read before and after its consumption are
  // unequal.
  bool operator==(const RelayTicket&) const = default;
};

// A whole row of relay_usage: the bytes carried for one workspace in one UTC hour.
struct RelayUsage {
  std::string WorkspaceID;
  db::Timestamp Hour;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;

  bool operator==(const RelayUsage&) const = default;
};

struct CheckUserNodeMembershipRow {
  std::string NodeID;
  std::string WorkspaceID;
  db::Timestamp KeyExpiresAt;
  // NULL while the node is in place; a set value doesn't keep the row out of the result.
  db::Timestamp RemovedAt;

  bool operator==(const CheckUserNodeMembershipRow&) const = default;
};

struct CheckUserNodeMembershipParams {
  std::string UserID;
  std::string NodeID;
};

struct ConsumeRelayTicketParams {
  Bytes TicketHash;
  // Serves both as the moment the expiry is checked against and as the stored UsedAt.
  db::Timestamp Now;
};

// Both hours are included. The statement compares them as given, so a FromHour of 13:20 would miss
// the row of 13:00.
struct GetRelayUsageParams {
  std::string WorkspaceID;
  db::Timestamp FromHour;
  db::Timestamp ToHour;
};

struct InsertRelayTicketParams {
  Bytes TicketHash;
  std::string UserID;
  std::string NodeID;
  Bytes Sid;
  db::Timestamp ExpiresAt;
};

// Hour is part of the conflict key and isn't rounded by the statement, so it must be the start of
// the hour. The byte counts are increments to the stored row, not totals.
struct UpsertRelayUsageParams {
  std::string WorkspaceID;
  db::Timestamp Hour;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
};

class RelayQueries {
 public:
  // Keeps only a pointer: db must outlive this object, and its transaction, if it is one, decides
  // when the statements take effect.
  explicit RelayQueries(DBTX& db) : db_(&db) {}

  Result<CheckUserNodeMembershipRow> CheckUserNodeMembership(
      const Context& ctx, const CheckUserNodeMembershipParams& arg);
  Result<RelayTicket> ConsumeRelayTicket(const Context& ctx, const ConsumeRelayTicketParams& arg);
  Status DeleteExpiredRelayTickets(const Context& ctx, const db::Timestamp& now);
  Result<RelayTicket> GetRelayTicket(const Context& ctx, const Bytes& ticket_hash);
  Result<std::vector<RelayUsage>> GetRelayUsage(const Context& ctx, const GetRelayUsageParams& arg);
  Status InsertRelayTicket(const Context& ctx, const InsertRelayTicketParams& arg);
  Status UpsertRelayUsage(const Context& ctx, const UpsertRelayUsageParams& arg);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
