// Trust entries: the paged read of members and the locked, validated append. An append holds
// the workspace row's lock for its whole transaction, so the chain it reads, replays and
// extends cannot change under it; appends of different workspaces run side by side.
#include <algorithm>
#include <functional>
#include <memory>

#include "src/base/encoding.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/trust_append.hpp"
#include "src/central/store/tx_support.hpp"
#include "src/db/conn.hpp"
#include "src/trust/chain_cache.hpp"
#include "src/trust/trust.hpp"

namespace brimoth::store {
namespace {

using LockStep = std::function<Status(queries::Queries&)>;

std::string HashText(const Bytes& raw) { return enc::Base64URL(raw); }

Result<Bytes> HashBytes(const std::string& text) {
  auto raw = enc::DecodeBase64URL(text);
  if (!raw || raw->size() != 32) return Fail(Error::New("store: entry hash is not 32 bytes"));
  return std::move(*raw);
}

// An append given no clock runs on the wall clock.
Clock& OrSystemClock(Clock* clock) { return clock != nullptr ? *clock : SystemClock(); }

Error TrustLimit() { return auth::ErrTrustLimitExceeded; }

// Applies the stored entries in seq order. The stored numbers are distinct and consecutive, so
// a fork cannot arise here; it is passed over all the same, as a replay must not stop on it.
Status Replay(const trust::ChainCache& cache, trust::Chain& chain,
              const std::vector<queries::TrustEntry>& rows) {
  std::vector<std::string_view> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) texts.emplace_back(row.Entry.text);
  return chain.Replay(texts, cache.ReplayPool(), /*pass_forks=*/true);
}

// Whether a JSON text holds U+0000 in a string or a member name. The database's JSON type
// cannot store that character, so such an entry is refused as malformed before anything else
// looks at it. In well-formed JSON a backslash only starts an escape inside a string.
bool HoldsNul(std::string_view json) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\0') return true;
    if (json[i] != '\\' || i + 1 >= json.size()) continue;
    if (json[i + 1] == 'u' && json.substr(i + 2, 4) == "0000") return true;
    ++i;  // the escaped character, so that "\\u0000" is no NUL
  }
  return false;
}

// The rendering, not the text as received, is what must fit: the database adds a blank after
// every ":" and ",".
// Gives the rendering's length, which is also what the entry adds to the stored text.
Result<std::int32_t> CheckRendering(queries::Queries& q, const Context& ctx,
                                    std::string_view entry) {
  BRIMOTH_ASSIGN_OR_RETURN(std::int32_t rendered,
                           q.MeasureTrustEntry(ctx, db::Json{std::string(entry)}));
  if (rendered > maxTrustEntryBytes) return Fail(TrustLimit());
  return rendered;
}

Status Insert(queries::Queries& q, const Context& ctx, std::string_view ws, std::int64_t seq,
              const std::string& hash, std::string_view entry, std::string_view kind) {
  BRIMOTH_ASSIGN_OR_RETURN(Bytes raw, HashBytes(hash));
  return q.InsertTrustEntry(
      ctx, {std::string(ws), seq, std::move(raw), db::Json{std::string(entry)}, std::string(kind)});
}

// The stored head: its seq (-1 for an empty chain) and hash text.
struct Head {
  std::int64_t seq = -1;
  std::string hash;
};

Result<Head> ReadHead(queries::Queries& q, const Context& ctx, std::string_view ws) {
  auto row = q.GetTrustHead(ctx, ws);
  if (!row) {
    if (row.error().Is(db::ErrNoRows)) return Head{};
    return Fail(row.error());
  }
  return Head{row->Seq, HashText(row->Hash)};
}

// The hash text of stored entry `seq`, which exists (it is not after the head).
Result<std::string> StoredHash(queries::Queries& q, const Context& ctx, std::string_view ws,
                               std::int64_t seq) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, q.GetTrustEntriesFromSeq(ctx, {std::string(ws), seq, 1}));
  if (rows.empty() || rows.front().Seq != seq) return Fail(db::ErrNoRows);
  return HashText(rows.front().Hash);
}

std::int64_t TextBytes(const std::vector<queries::TrustEntry>& rows) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sum += static_cast<std::int64_t>(rows[i].Entry.text.size());
  }
  return sum;
}

bool OverBytes(std::int64_t stored, std::string_view entry) {
  return stored + static_cast<std::int64_t>(entry.size()) > maxTrustBytes;
}

// What an append leaves to do once its transaction has committed: keep the chain at the new
// head. Dropped when the transaction fails, so the cache never holds an uncommitted entry.
using Pending = std::shared_ptr<trust::CachedChain>;

Result<auth::AppendResult> AppendGenesis(queries::Queries& q, const Context& ctx,
                                         std::string_view ws, std::string_view entry,
                                         const trust::Entry& parsed, const std::string& hash,
                                         const Head& head, Time now, Pending& pending) {
  if (head.seq >= 0) {
    if (parsed.Seq == 0) {
      BRIMOTH_ASSIGN_OR_RETURN(std::string first, StoredHash(q, ctx, ws, 0));
      if (first == hash) return auth::AppendResult{0, hash, true};
    }
    return Fail(Error::Record(auth::ErrGenesisConflict{head.hash}));
  }
  if (parsed.Kind != trust::kKindGenesis) return trust::Refuse(trust::kKind);
  if (parsed.Seq != 0) return trust::Refuse(trust::kSequence);
  if (maxTrustEntries < 1 || OverBytes(0, entry)) return Fail(TrustLimit());
  BRIMOTH_ASSIGN_OR_RETURN(std::int32_t rendered, CheckRendering(q, ctx, entry));
  BRIMOTH_ASSIGN_OR_RETURN(Pending chain, trust::CachedChain::New(ws, now));
  BRIMOTH_RETURN_IF_ERROR(chain->chain().Apply(entry));
  BRIMOTH_RETURN_IF_ERROR(Insert(q, ctx, ws, 0, hash, entry, trust::kKindGenesis));
  chain->seq = 0;
  chain->head = hash;
  chain->stored_bytes = rendered;
  pending = std::move(chain);
  return auth::AppendResult{0, hash, false};
}

// The chain at the stored head, checked to leave room for `entry` (the trust limit when the
// stored text does not; the measured rendering of `entry` in `rendered`): the kept chain when it
// stands at that head; the kept chain brought forward by the rows after its own head when it
// stands at an earlier one; else a replay of every row. Each way tests the limits before it
// replays anything, and hands back a chain whose checks read `now`.
Result<Pending> ChainAtHead(queries::Queries& q, const Context& ctx, std::string_view ws,
                            std::string_view entry, const Head& head, Time now,
                            trust::ChainCache& cache, std::int32_t& rendered) {
  auto room = [&](std::int64_t stored) -> Status {
    if (OverBytes(stored, entry)) return Fail(TrustLimit());
    BRIMOTH_ASSIGN_OR_RETURN(rendered, CheckRendering(q, ctx, entry));
    return Ok();
  };
  Pending kept = cache.Take(ws, now);
  if (kept && kept->seq == head.seq && kept->head == head.hash) {
    if (Status st = room(kept->stored_bytes); !st) {
      cache.Put(ws, std::move(kept));
      return Fail(st.error());
    }
    kept->ReadAt(now);
    return kept;
  }
  if (kept && kept->seq >= 0 && kept->seq < head.seq) {
    BRIMOTH_ASSIGN_OR_RETURN(
        auto rows,
        q.GetTrustEntriesFromSeq(ctx, {std::string(ws), kept->seq + 1,
                                       static_cast<std::int32_t>(head.seq - kept->seq)}));
    const std::int64_t stored = kept->stored_bytes + TextBytes(rows);
    // The rows continue the kept chain (each names the hash of the one before, which Apply
    // checks) and reach the stored head; else the replay of every row below decides.
    if (!rows.empty() && rows.back().Seq == head.seq && HashText(rows.back().Hash) == head.hash) {
      if (Status st = room(stored); !st) {
        cache.Put(ws, std::move(kept));
        return Fail(st.error());
      }
      kept->ReadAt(now);
      if (Replay(cache, kept->chain(), rows)) {
        kept->seq = head.seq;
        kept->head = head.hash;
        kept->at = now;
        kept->stored_bytes = stored;
        kept->state.reset();
        return kept;
      }
    }
  }
  kept.reset();
  BRIMOTH_ASSIGN_OR_RETURN(std::vector<queries::TrustEntry> rows, q.GetAllTrustEntries(ctx, ws));
  const std::int64_t stored = TextBytes(rows);
  BRIMOTH_RETURN_IF_ERROR(room(stored));
  BRIMOTH_ASSIGN_OR_RETURN(Pending chain, trust::CachedChain::New(ws, now));
  BRIMOTH_RETURN_IF_ERROR(Replay(cache, chain->chain(), rows));
  chain->seq = head.seq;
  chain->head = head.hash;
  chain->stored_bytes = stored;
  return chain;
}

Result<auth::AppendResult> AppendNext(queries::Queries& q, const Context& ctx, std::string_view ws,
                                      std::string_view entry, const trust::Entry& parsed,
                                      const std::string& hash, const Head& head, Time now,
                                      trust::ChainCache& cache, Pending& pending,
                                      const internal::AppendDecision* decision) {
  if (parsed.Kind == trust::kKindGenesis) return trust::Refuse(trust::kKind);
  const std::int64_t count = head.seq + 1;
  if (parsed.Seq >= 0 && parsed.Seq < count) {
    // A stored entry already carried the decision it was made for.
    if (decision != nullptr) return trust::Refuse(trust::kSequence);
    // Recognised by number and hash alone: a replay is not validated again.
    BRIMOTH_ASSIGN_OR_RETURN(std::string stored, StoredHash(q, ctx, ws, parsed.Seq));
    if (stored == hash) return auth::AppendResult{parsed.Seq, head.hash, true};
    return trust::Refuse(trust::kFork);
  }
  if (count >= maxTrustEntries) return Fail(TrustLimit());

  std::int32_t rendered = 0;
  BRIMOTH_ASSIGN_OR_RETURN(Pending chain,
                           ChainAtHead(q, ctx, ws, entry, head, now, cache, rendered));
  if (decision != nullptr) {
    Status st =
        chain->state ? decision->admit(*chain->state) : decision->admit(chain->chain().Snapshot());
    if (!st) {
      cache.Put(ws, std::move(chain));
      return Fail(st.error());
    }
  }
  if (Status st = chain->chain().Apply(entry); !st) {
    // A refused entry leaves the chain as it was: still the stored head's.
    cache.Put(ws, std::move(chain));
    return Fail(st.error());
  }
  BRIMOTH_RETURN_IF_ERROR(Insert(q, ctx, ws, parsed.Seq, hash, entry, parsed.Kind));
  chain->seq = parsed.Seq;
  chain->head = hash;
  chain->at = now;
  chain->stored_bytes += rendered;
  chain->state.reset();
  // The decision's rows are written from the new head's state, which readers then share.
  if (decision != nullptr) {
    chain->state = std::make_shared<const trust::State>(chain->chain().Snapshot());
  }
  pending = std::move(chain);
  return auth::AppendResult{parsed.Seq, hash, false};
}

// A stored entry that takes a node out of the chain (remove_node, or an add_node that replaces
// one) takes the node's row out of the lists and counts in the same transaction, whoever
// appended it. Only a row of this workspace is touched: a node id names one row of one
// workspace, and another workspace's chain may carry the same key. No row is no error (a node
// added to the chain by hand has none).
Status MarkNodeRemoved(queries::Queries& q, const Context& ctx, std::string_view ws,
                       const trust::Entry& parsed, Time at) {
  if (parsed.Kind != trust::kKindRemoveNode && parsed.Kind != trust::kKindAddNode) return Ok();
  BRIMOTH_ASSIGN_OR_RETURN(trust::Body body, trust::ParseBody(parsed));
  const bool adds = parsed.Kind == trust::kKindAddNode;
  if (adds && !body.Replaces) return Ok();
  const std::string& id = adds ? *body.Replaces : body.NodeID;
  auto row = q.GetNodeAnyStatusByID(ctx, id);
  if (!row) return row.error().Is(db::ErrNoRows) ? Ok() : Fail(row.error());
  if (row->WorkspaceID != ws) return Ok();
  return q.SetNodeRemoved(ctx, {id, db::Timestamp::At(at)});
}

// Errors unmapped; a decision's steps run when one is given (never for a genesis).
Result<auth::AppendResult> AppendRaw(const Store& store, const Context& ctx, std::string_view ws,
                                     std::string_view entry, bool genesis, Clock* clock,
                                     const LockStep& lock,
                                     const internal::AppendDecision* decision) {
  Clock& clk = OrSystemClock(clock);
  auth::AppendResult result;
  Pending pending;
  Status st = store.Critical(ctx, [&](db::Tx& tx) -> Status {
    pending.reset();  // a retried transaction starts over
    queries::Queries q = queries::New(tx);
    BRIMOTH_RETURN_IF_ERROR(lock(q));
    BRIMOTH_ASSIGN_OR_RETURN(trust::Entry parsed, trust::Parse(entry));
    if (HoldsNul(entry)) return trust::Refuse(trust::kJSON);
    BRIMOTH_ASSIGN_OR_RETURN(std::string hash, trust::Hash(entry));
    BRIMOTH_ASSIGN_OR_RETURN(Head head, ReadHead(q, ctx, ws));
    // One reading of the clock for every check of this append, kept or replayed alike.
    const Time now = clk.Now();
    auto appended = genesis ? AppendGenesis(q, ctx, ws, entry, parsed, hash, head, now, pending)
                            : AppendNext(q, ctx, ws, entry, parsed, hash, head, now, store.Chains(),
                                         pending, decision);
    if (!appended) return Fail(appended.error());
    result = *appended;
    if (!result.Replay) BRIMOTH_RETURN_IF_ERROR(MarkNodeRemoved(q, ctx, ws, parsed, now));
    if (decision != nullptr) BRIMOTH_RETURN_IF_ERROR(decision->commit(q, *pending->state));
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Committed: the chain moves to the new head only now.
  store.Chains().Put(ws, std::move(pending));
  return result;
}

Result<auth::AppendResult> AppendEntry(const Store& store, const Context& ctx, std::string_view ws,
                                       std::string_view entry, bool genesis, Clock* clock,
                                       const LockStep& lock) {
  auto r = AppendRaw(store, ctx, ws, entry, genesis, clock, lock, nullptr);
  if (!r) return Fail(trustError(r.error()));
  return r;
}

}  // namespace

Result<auth::AppendResult> internal::AppendDecided(const Store& store, const Context& ctx,
                                                   std::string_view ws, std::string_view entry,
                                                   Clock* clock, const AppendDecision& decision) {
  return AppendRaw(store, ctx, ws, entry, /*genesis=*/false, clock, decision.lock, &decision);
}

Result<auth::TrustPage> AuthRepository::GetTrustEntries(const Context& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view user_id,
                                                        std::int64_t from_seq, std::int32_t limit) {
  if (limit < 1 || limit > 1000) limit = 1000;
  auth::TrustPage page;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    BRIMOTH_RETURN_IF_ERROR(
        q.GetWorkspaceForMember(ctx, {std::string(workspace_id), std::string(user_id)}));
    BRIMOTH_ASSIGN_OR_RETURN(
        std::vector<queries::TrustEntry> rows,
        q.GetTrustEntriesFromSeq(ctx, {std::string(workspace_id), from_seq, limit + 1}));
    if (static_cast<std::int64_t>(rows.size()) > limit) {
      page.NextSeq = rows[limit].Seq;
      rows.resize(limit);
    }
    page.Entries.reserve(rows.size());
    for (auto& row : rows) page.Entries.push_back(std::move(row.Entry.text));
    return Ok();
  });
  if (!st) return Fail(trustError(st.error()));
  return page;
}

Result<auth::AppendResult> AuthRepository::AppendTrustEntry(const Context& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view user_id,
                                                            std::string_view entry, bool genesis,
                                                            Clock* clock) {
  return AppendEntry(
      store_, ctx, workspace_id, entry, genesis, clock, [&](queries::Queries& q) -> Status {
        // The appender's live account, share-locked before the workspace as by every decision
        // in an account's name: a deletion that holds the row first leaves it deleted, which
        // refuses this as from a signed-out user; one that comes later waits for this commit.
        BRIMOTH_RETURN_IF_ERROR(
            detail::Live(q.AuthShareLockUser(ctx, user_id), auth::ErrUnauthenticated));
        BRIMOTH_RETURN_IF_ERROR(
            q.LockWorkspaceForMember(ctx, {std::string(workspace_id), std::string(user_id)}));
        return Ok();
      });
}

Result<auth::AppendResult> AuthRepository::AppendNodeTrustEntry(const Context& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view entry,
                                                                Clock* clock) {
  return AppendEntry(store_, ctx, workspace_id, entry, false, clock,
                     [&](queries::Queries& q) -> Status {
                       BRIMOTH_RETURN_IF_ERROR(q.LockWorkspace(ctx, workspace_id));
                       return Ok();
                     });
}

}  // namespace brimoth::store
