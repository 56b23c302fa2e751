/*
 * Turns each repository call into one store transaction: writes go through Critical, reads through
 * ReadOnly, and the SQL itself sits in the query layer. Every operation first checks for a null
 * store and then fails with its repository's own error before touching anything. Missing rows are
 * translated on the way out: a release read gives an empty optional, while a workspace operation
 * gives auth::ErrNotFound. Results leave the callbacks through captured locals, because a callback
 * returns only a Status.
 */
#include "src/central/store/release_repository.hpp"

#include "src/central/auth/errors.hpp"
#include "src/central/store/queries/queries.hpp"

namespace brimoth::store {
namespace {

// A one-row read inside ReadOnly; no row is found false, not an error.
template <class Read>
Result<std::optional<Release>> ReadRelease(const Context& ctx, const Store& store, Read read) {
  std::optional<Release> out;
  auto st = store.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    BRIMOTH_ASSIGN_OR_RETURN(queries::Release row, read(q));
    out = releaseFromRow(row);
    return Ok();
  });
  if (!st) {
    // The store wraps what the callback returns, so the test uses Is, which looks through the
    // wrapping, instead of comparing the error directly.
    if (st.error().Is(db::ErrNoRows)) return std::optional<Release>();
    return Fail(st.error());
  }
  return out;
}

}  // namespace

// Folds a NULL publication time into the zero Time, after which the two can no longer be told
// apart.
Release releaseFromRow(const queries::Release& row) {
  return {row.Version, row.PublishedAt.valid ? row.PublishedAt.time : Time{}, row.Paused,
          row.Security};
}

Status ReleaseRepository::Upsert(const Context& ctx, std::string_view version, Time published_at,
                                 bool security) const {
  if (store_ == nullptr) return Fail(ErrReleaseRepositoryNoDatabase);
  return store_->Critical(ctx, [&](db::Tx& tx) {
    return queries::New(tx).UpsertRelease(
        ctx, {std::string(version), db::Timestamp::At(published_at), security});
  });
}

Result<std::optional<Release>> ReleaseRepository::Get(const Context& ctx,
                                                      std::string_view version) const {
  if (store_ == nullptr) return Fail(ErrReleaseRepositoryNoDatabase);
  return ReadRelease(ctx, *store_, [&](queries::Queries& q) { return q.GetRelease(ctx, version); });
}

Result<std::optional<Release>> ReleaseRepository::Latest(const Context& ctx) const {
  if (store_ == nullptr) return Fail(ErrReleaseRepositoryNoDatabase);
  return ReadRelease(ctx, *store_, [&](queries::Queries& q) { return q.GetLatestRelease(ctx); });
}

Status ReleaseRepository::SetPaused(const Context& ctx, bool paused) const {
  if (store_ == nullptr) return Fail(ErrReleaseRepositoryNoDatabase);
  return store_->Critical(
      ctx, [&](db::Tx& tx) { return queries::New(tx).SetReleasePaused(ctx, paused); });
}

Status WorkspaceAdminRepository::SetSuspended(const Context& ctx, std::string_view workspace_id,
                                              bool suspended, Time at) const {
  if (store_ == nullptr) return Fail(ErrWorkspaceAdminRepositoryNoDatabase);
  return store_->Critical(ctx, [&](db::Tx& tx) -> Status {
    // A valid timestamp marks the workspace as suspended and NULL as active, so `at` is ignored
    // when resuming.
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t n,
                             queries::New(tx).SetWorkspaceSuspended(
                                 ctx, {std::string(workspace_id),
                                       suspended ? db::Timestamp::At(at) : db::Timestamp::Null()}));
    // Failing inside the callback ends the transaction with an error and puts the store's prefix
    // around auth::ErrNotFound; callers have to match it with Is.
    if (n == 0) return Fail(auth::ErrNotFound);
    return Ok();
  });
}

Result<bool> WorkspaceAdminRepository::IsSuspended(const Context& ctx,
                                                   std::string_view workspace_id) const {
  if (store_ == nullptr) return Fail(ErrWorkspaceAdminRepositoryNoDatabase);
  bool suspended = false;
  auto st = store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(db::Timestamp at,
                             queries::New(tx).GetWorkspaceSuspended(ctx, workspace_id));
    suspended = at.valid;
    return Ok();
  });
  if (!st) {
    // Translated after the transaction has ended, so the caller gets auth::ErrNotFound itself,
    // unlike in SetSuspended.
    if (st.error().Is(db::ErrNoRows)) return Fail(auth::ErrNotFound);
    return Fail(st.error());
  }
  return suspended;
}

Result<std::vector<std::string>> WorkspaceAdminRepository::SuspendedWorkspaces(
    const Context& ctx) const {
  if (store_ == nullptr) return Fail(ErrWorkspaceAdminRepositoryNoDatabase);
  std::vector<std::string> out;
  BRIMOTH_RETURN_IF_ERROR(store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    // Assigns to the outer vector instead of declaring a new one; the list has to outlive the
    // callback.
    BRIMOTH_ASSIGN_OR_RETURN(out, queries::New(tx).ListSuspendedWorkspaces(ctx));
    return Ok();
  }));
  return out;
}

}  // namespace brimoth::store
