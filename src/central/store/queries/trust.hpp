// The statements of trust entries and the workspace row lock of an append.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A row of trust_entries. V, Prev and Sig are generated from the entry by the database and
// decide nothing.
struct TrustEntry {
  std::string WorkspaceID;
  std::int64_t Seq = 0;
  Bytes Hash;
  db::Json Entry;
  std::string Kind;
  db::Timestamp CreatedAt;
  db::NullInt64 V;
  db::NullText Prev;
  db::NullText Sig;
};

// The last entry of a workspace's chain: its seq and its stored hash.
struct GetTrustHeadRow {
  std::int64_t Seq = 0;
  Bytes Hash;
};

struct GetTrustEntriesFromSeqParams {
  std::string WorkspaceID;
  std::int64_t Seq = 0;
  std::int32_t Limit = 0;
};

struct InsertTrustEntryParams {
  std::string WorkspaceID;
  std::int64_t Seq = 0;
  Bytes Hash;
  db::Json Entry;
  std::string Kind;
};

class TrustQueries {
 public:
  explicit TrustQueries(DBTX& db) : db_(&db) {}

  // Every entry of the workspace, by seq.
  Result<std::vector<TrustEntry>> GetAllTrustEntries(const Context& ctx,
                                                     std::string_view workspace_id);
  // The entry with the highest seq, by the primary key; db::ErrNoRows for an empty chain.
  Result<GetTrustHeadRow> GetTrustHead(const Context& ctx, std::string_view workspace_id);
  // At most Limit entries from Seq on, by seq.
  Result<std::vector<TrustEntry>> GetTrustEntriesFromSeq(const Context& ctx,
                                                         const GetTrustEntriesFromSeqParams& arg);
  // A second entry at the same (workspace, seq) fails on the primary key.
  Status InsertTrustEntry(const Context& ctx, const InsertTrustEntryParams& arg);
  // The byte length of the entry as the database renders it once stored, which is what every
  // reader gets back.
  Result<std::int32_t> MeasureTrustEntry(const Context& ctx, const db::Json& entry);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
