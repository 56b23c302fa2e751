/*
 * Maps between Node values and the rows of the nodes table, and runs each repository operation in
 * one transaction of the Store. Writes fill in stored defaults through InsertNodeRow, which other
 * repositories can call inside their own transaction. Reads fill a local result inside the
 * callback and return it once the transaction has succeeded. Every public operation first checks
 * for a null store, so a repository built without a database fails with its own error.
 */
#include "src/central/store/node_repository.hpp"

#include <utility>

#include "src/central/store/node_rows.hpp"
#include "src/central/store/queries/queries.hpp"

namespace brimoth::store {
namespace {

db::Timestamp OptionalTime(const std::optional<Time>& t) {
  return t ? db::Timestamp::At(*t) : db::Timestamp::Null();
}

// Reads come through this one conversion, so they agree on how NULL columns look to callers. It
// takes the row by value in order to move the strings out.
Node NodeFromRow(queries::CreateNodeRow row) {
  Node n;
  n.ID = std::move(row.NodeID);
  n.WorkspaceID = std::move(row.WorkspaceID);
  n.Name = std::move(row.Name);
  n.Tags = std::move(row.Tags);
  n.MachineHash = std::move(row.MachineHash);
  n.Info = std::move(row.Info.text);
  // A NULL version reads as the empty string, the inverse of OrNull in InsertNodeRow, so an empty
  // Version survives a write and a read.
  n.Version = row.Version.valid ? std::move(row.Version.value) : std::string();
  if (row.KeyExpiresAt.valid) n.KeyExpiresAt = row.KeyExpiresAt.time;
  n.CreatedAt = row.CreatedAt.time;
  return n;
}

// Narrows a full row to the columns NodeFromRow needs. The values are matched by position, so
// their order must follow the fields of CreateNodeRow.
queries::CreateNodeRow SharedColumns(queries::Node row) {
  return {std::move(row.NodeID),  std::move(row.WorkspaceID), std::move(row.Name),
          std::move(row.Tags),    std::move(row.MachineHash), std::move(row.Info),
          std::move(row.Version), row.KeyExpiresAt,           row.CreatedAt};
}

}  // namespace

// Defaults are applied here and not in Create, so that every caller of the insert stores the same
// thing: empty Info becomes {}, an empty Version becomes NULL, and a zero CreatedAt becomes the
// current system time. The caller owns the transaction.
Status internal::InsertNodeRow(queries::Queries& q, const Context& ctx, const Node& node) {
  queries::CreateNodeParams p{
      .NodeID = node.ID,
      .WorkspaceID = node.WorkspaceID,
      .Name = node.Name,
      .Tags = node.Tags,
      .MachineHash = node.MachineHash,
      .Info = db::Json{node.Info.empty() ? std::string("{}") : node.Info},
      .Version = db::NullText::OrNull(node.Version),
      .KeyExpiresAt = OptionalTime(node.KeyExpiresAt),
      .CreatedAt =
          db::Timestamp::At(node.CreatedAt == Time{} ? SystemClock().Now() : node.CreatedAt),
  };
  BRIMOTH_RETURN_IF_ERROR(q.CreateNode(ctx, p));
  return Ok();
}

Status NodeRepository::Create(const Context& ctx, const Node& node) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  return store_->Critical(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    return internal::InsertNodeRow(q, ctx, node);
  });
}

Status NodeRepository::SetRemoved(const Context& ctx, std::string_view node_id, Time at) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  return store_->Critical(ctx, [&](db::Tx& tx) {
    return queries::New(tx).SetNodeRemoved(ctx, {std::string(node_id), db::Timestamp::At(at)});
  });
}

Result<std::optional<Node>> NodeRepository::Get(const Context& ctx,
                                                std::string_view node_id) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  std::optional<Node> out;
  auto st = store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(queries::Node row, queries::New(tx).GetNodeByID(ctx, node_id));
    out = NodeFromRow(SharedColumns(std::move(row)));
    return Ok();
  });
  if (!st) {
    // No matching row is a normal answer here and becomes an empty optional. Every other error is
    // passed on.
    if (st.error().Is(db::ErrNoRows)) return std::optional<Node>();
    return Fail(st.error());
  }
  return out;
}

Result<std::optional<Node>> NodeRepository::FindExpiredByMachineHash(const Context& ctx,
                                                                     std::string_view workspace_id,
                                                                     std::string_view machine_hash,
                                                                     Time now) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  std::optional<Node> out;
  auto st = store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(
        queries::FindExpiredNodeByMachineHashRow row,
        queries::New(tx).FindExpiredNodeByMachineHash(
            ctx, {std::string(workspace_id), std::string(machine_hash), db::Timestamp::At(now)}));
    // This query's row has the shape NodeFromRow takes, so no narrowing is needed as in Get.
    out = NodeFromRow(std::move(row));
    return Ok();
  });
  if (!st) {
    if (st.error().Is(db::ErrNoRows)) return std::optional<Node>();
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<ExpiringNodeMailTarget>> NodeRepository::ListExpiringForMail(
    const Context& ctx, Time now, Duration window) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  std::vector<ExpiringNodeMailTarget> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    // The query receives both ends of the window as points in time, so the end is computed here
    // from the caller's `now` and not from the database clock.
    BRIMOTH_ASSIGN_OR_RETURN(auto rows,
                             queries::New(tx).ListExpiringNodesForMail(
                                 ctx, {db::Timestamp::At(now), db::Timestamp::At(now + window)}));
    // Starting from an empty list keeps the result free of duplicates even if the callback runs
    // more than once.
    out.clear();
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back({std::move(r.NodeID), std::move(r.WorkspaceID), std::move(r.NodeName),
                     r.KeyExpiresAt.valid ? r.KeyExpiresAt.time : Time{}, std::move(r.UserID),
                     std::move(r.UserEmail), std::move(r.UserLocale)});
    }
    return Ok();
  }));
  return out;
}

Status NodeRepository::EnqueueExpiryMail(const Context& ctx, std::string_view mail_id,
                                         std::string_view to_email, std::string_view locale,
                                         std::string_view params, Time created_at) const {
  if (store_ == nullptr) return Fail(ErrNodeRepositoryNoDatabase);
  // The template is fixed here because the expiry listing recognises earlier warnings by it.
  // `params` must already be JSON text that names the node and its expiry, since the listing
  // compares those as well.
  return store_->Normal(ctx, [&](db::Tx& tx) {
    return queries::New(tx).EnqueueMail(
        ctx, {std::string(mail_id), std::string(to_email), std::string(kNodeKeyExpiringTemplate),
              std::string(locale), db::Json{std::string(params)}, db::Timestamp::At(created_at)});
  });
}

}  // namespace brimoth::store
