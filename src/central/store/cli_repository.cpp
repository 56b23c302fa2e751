/*
 * Runs the database side of CLI sign-in, each method wrapping its generated queries in one store
 * transaction. Single-statement methods go through small helpers, while approval, claim and the
 * bearer read use their own callback because several statements must agree. Such a callback
 * returns a status and leaves its row in a variable declared outside it, which is returned only
 * when the transaction succeeded. A request is created, then approved or denied, and an approved
 * one is claimed for a token. Approval and claim both lock the user's row before they touch the
 * request.
 */
#include "src/central/store/cli_repository.hpp"

#include <utility>

#include "src/central/auth/errors.hpp"
#include "src/central/store/internal/auth_repository.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/tx_support.hpp"
#include "src/db/pool.hpp"

namespace brimoth::store {

Result<queries::CliRequest> CLIRepository::CreateCLIRequest(
    const Context& ctx, std::string_view id, std::string_view user_code, BytesView poll_secret_hash,
    std::string_view os, std::string_view hostname, std::string_view cli_version,
    const std::optional<IPAddr>& client_ip, Time expires_at) const {
  // Copies the caller's views into owned values. CreatedAt comes from the repository's clock,
  // while the expiry is taken from the caller as given and is not compared with it.
  queries::CreateCLIRequestParams p{
      .ID = std::string(id),
      .UserCode = std::string(user_code),
      .PollSecretHash = Bytes(poll_secret_hash.begin(), poll_secret_hash.end()),
      .Os = db::NullText::OrNull(std::string(os)),
      .Hostname = db::NullText::OrNull(std::string(hostname)),
      .CliVersion = db::NullText::OrNull(std::string(cli_version)),
      .ClientIp = client_ip,
      .ExpiresAt = db::Timestamp::At(expires_at),
      .CreatedAt = db::Timestamp::At(clock_->Now()),
  };
  auto r = detail::OneRow<queries::CliRequest>(store_, &Store::Normal, ctx,
                                               [&](auto& q) { return q.CreateCLIRequest(ctx, p); });
  // The wrapping adds a prefix and keeps the cause, so a caller can still read the SQL state of a
  // duplicate id or user code.
  if (!r) return Fail(Error::Wrap("create cli request", r.error()));
  return r;
}

Result<queries::CliRequest> CLIRepository::GetCLIRequestByID(const Context& ctx,
                                                             std::string_view id) const {
  return detail::OneRow<queries::CliRequest>(store_, &Store::ReadOnly, ctx,
                                             [&](auto& q) { return q.GetCLIRequestByID(ctx, id); });
}

Result<queries::CliRequest> CLIRepository::GetCLIRequestByUserCode(
    const Context& ctx, std::string_view user_code) const {
  return detail::OneRow<queries::CliRequest>(store_, &Store::ReadOnly, ctx, [&](auto& q) {
    return q.GetCLIRequestByUserCode(ctx, user_code);
  });
}

// Two statements in one transaction: the lock on the user, then the guarded update. The account is
// judged first, so a dead account gives ErrUnauthenticated even when the request is missing too.
Result<queries::CliRequest> CLIRepository::ApproveCLIRequest(const Context& ctx,
                                                             std::string_view id,
                                                             std::string_view user_id) const {
  queries::CliRequest out;
  Status st = store_.Normal(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    // Must come before the update. The share lock holds back a concurrent deletion of the account
    // until this transaction ends, so the approval cannot land unseen beside it.
    BRIMOTH_RETURN_IF_ERROR(
        detail::Live(q.AuthShareLockUser(ctx, user_id), auth::ErrUnauthenticated));
    return detail::AssignOr(q.ApproveCLIRequest(ctx, id, user_id), out);
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<queries::CliRequest> CLIRepository::DenyCLIRequest(const Context& ctx,
                                                          std::string_view id) const {
  return detail::OneRow<queries::CliRequest>(store_, &Store::Normal, ctx,
                                             [&](auto& q) { return q.DenyCLIRequest(ctx, id); });
}

// A plain statement with no row to return, so an unknown id is not an error here, unlike in the
// methods that return the request.
Status CLIRepository::UpdateCLIRequestPoll(const Context& ctx, std::string_view id, Time t) const {
  return detail::Exec(store_, &Store::Normal, ctx, [&](auto& q) {
    return q.UpdateCLIRequestPoll(ctx, id, db::Timestamp::At(t));
  });
}

// Locks the user, marks the request with the new token id, checks the row that came back, then
// inserts the token. Each failing return inside the callback undoes the mark, so a request never
// names a token that was not stored.
Result<queries::CliToken> CLIRepository::ClaimAndIssueToken(
    const Context& ctx, std::string_view request_id, std::string_view token_id,
    BytesView token_hash, std::string_view user_id, std::string_view os, std::string_view hostname,
    Time expires_at) const {
  queries::CliToken out;
  auto st = store_.Critical(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    // A missing or deleted account is reported just like a spent request, so the caller has one
    // refusal to handle.
    BRIMOTH_RETURN_IF_ERROR(detail::Live(q.AuthShareLockUser(ctx, user_id), ErrCLIRequestClaimed));
    auto claimed = q.ClaimCLIRequestToken(ctx, request_id, token_id);
    // No row means the request could not be claimed, for example because it is pending or already
    // has a token. Other database errors pass through unchanged, so an outage is not mistaken for
    // a spent request.
    if (!claimed) {
      return Fail(claimed.error().Is(db::ErrNoRows) ? ErrCLIRequestClaimed : claimed.error());
    }
    // The claim counts only if the returned row carries this call's token id; a row naming another
    // token, or none, belongs to no claim of ours.
    if (!claimed->TokenID.valid || claimed->TokenID.value != token_id) {
      return Fail(ErrCLIRequestClaimed);
    }
    // The token goes to the user who approved this very request, as the caller read it; a
    // request approved for someone else since is not claimed by this call.
    if (!claimed->UserID.valid || claimed->UserID.value != user_id) {
      return Fail(ErrCLIRequestClaimed);
    }
    // A failed insert rolls the claim back with it, so the request stays claimable.
    BRIMOTH_ASSIGN_OR_RETURN(
        out, q.CreateCLIToken(ctx, {
                                       .ID = std::string(token_id),
                                       .UserID = std::string(user_id),
                                       .TokenHash = Bytes(token_hash.begin(), token_hash.end()),
                                       .Scope = "read",
                                       .Os = db::NullText::OrNull(std::string(os)),
                                       .Hostname = db::NullText::OrNull(std::string(hostname)),
                                       .CreatedAt = db::Timestamp::At(clock_->Now()),
                                       .ExpiresAt = db::Timestamp::At(expires_at),
                                   }));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("claim and issue cli token", st.error()));
  return out;
}

// Reads the token first because its UserID selects the user. An unknown hash ends the read with an
// error, but a token whose user is absent is still a success.
Result<CLIRepository::TokenAndUser> CLIRepository::GetCLITokenAndUser(const Context& ctx,
                                                                      BytesView token_hash) const {
  TokenAndUser out;
  Status st = store_.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    BRIMOTH_RETURN_IF_ERROR(detail::AssignOr(q.GetCLITokenByHash(ctx, token_hash), out.token));
    auto user = q.GetUserByID(ctx, out.token.UserID);
    // Three outcomes: a user found is converted, a missing row leaves the user empty, and another
    // error fails the whole read so that it cannot pass for a deleted account.
    if (user) {
      out.user = internal::UserOf(*user);
    } else if (!user.error().Is(db::ErrNoRows)) {
      return Fail(user.error());
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status CLIRepository::UpdateCLITokenLastUsed(const Context& ctx, std::string_view token_id,
                                             Time t) const {
  return detail::Exec(store_, &Store::Normal, ctx, [&](auto& q) {
    return q.UpdateCLITokenLastUsed(ctx, token_id, db::Timestamp::At(t));
  });
}

// The user id is part of the statement's condition: someone else's token, or one already revoked,
// matches no row and comes back as ErrNotFound with its stored state unchanged.
Result<queries::CliToken> CLIRepository::RevokeCLIToken(const Context& ctx,
                                                        std::string_view token_id,
                                                        std::string_view user_id, Time t) const {
  return detail::OneRow<queries::CliToken>(store_, &Store::Critical, ctx, [&](auto& q) {
    return q.RevokeCLIToken(ctx, token_id, db::Timestamp::At(t), user_id);
  });
}

// Needs no user id, since the row is picked by the token's hash; a second revocation finds nothing
// here too.
Result<queries::CliToken> CLIRepository::RevokeCLITokenByHash(const Context& ctx,
                                                              BytesView token_hash, Time t) const {
  return detail::OneRow<queries::CliToken>(store_, &Store::Critical, ctx, [&](auto& q) {
    return q.RevokeCLITokenByHash(ctx, token_hash, db::Timestamp::At(t));
  });
}

Result<std::vector<queries::ListCLITokensByUserRow>> CLIRepository::ListCLITokensByUser(
    const Context& ctx, std::string_view user_id) const {
  std::vector<queries::ListCLITokensByUserRow> out;
  auto st = detail::Exec(store_, &Store::ReadOnly, ctx, [&](auto& q) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(out, q.ListCLITokensByUser(ctx, user_id));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("list cli tokens", st.error()));
  return out;
}

Status CLIRepository::CleanExpired(const Context& ctx, Time now) const {
  return detail::Exec(store_, &Store::Normal, ctx, [&](auto& q) -> Status {
    // Passes two cutoffs, now and the earlier one for approved requests without a token. The token
    // clean-up below runs only if this succeeded.
    BRIMOTH_RETURN_IF_ERROR(q.DeleteExpiredCLIRequests(
        ctx, db::Timestamp::At(now), db::Timestamp::At(now - kCollectAfterExpiry)));
    // The cutoff is 720 hours, or 30 days, back: a clean-up on 31 January removes tokens that
    // expired or were revoked before the same hour on 1 January.
    return q.DeleteExpiredCLITokens(ctx, db::Timestamp::At(now - kCLITokenRetention));
  });
}

Result<std::optional<std::vector<queries::Node>>> CLIRepository::ListMemberNodes(
    const Context& ctx, std::string_view workspace_id, std::string_view user_id) const {
  std::vector<queries::Node> out;
  bool member = false;
  auto st = detail::Exec(store_, &Store::ReadOnly, ctx, [&](auto& q) -> Status {
    BRIMOTH_RETURN_IF_ERROR(
        q.GetWorkspaceForMember(ctx, {std::string(workspace_id), std::string(user_id)}));
    // Set between the two reads, so that after the transaction the flag tells a failure of the
    // membership read from a failure of the list read.
    member = true;
    BRIMOTH_ASSIGN_OR_RETURN(out, q.ListNodesByWorkspace(ctx, workspace_id));
    return Ok();
  });
  // Has to be tested before the status: a non-member's transaction fails as well, and in the other
  // order it would come back as an error rather than as nullopt.
  if (!member) return std::optional<std::vector<queries::Node>>();
  if (!st) return Fail(Error::Wrap("list nodes", st.error()));
  return std::optional<std::vector<queries::Node>>(std::move(out));
}

Result<queries::Node> CLIRepository::GetNodeByID(const Context& ctx,
                                                 std::string_view node_id) const {
  return detail::OneRow<queries::Node>(store_, &Store::ReadOnly, ctx,
                                       [&](auto& q) { return q.GetNodeByID(ctx, node_id); });
}

Result<queries::Node> CLIRepository::UpdateNodeMetadata(
    const Context& ctx, std::string_view node_id, std::string_view name,
    const std::optional<std::vector<std::string>>& tags) const {
  // Both "keep" markers go to the statement untouched: an empty name and an absent tag list. A tag
  // list that is present but empty is a different value and clears the stored tags.
  queries::UpdateNodeMetadataParams p{
      .Name = std::string(name), .Tags = tags, .NodeID = std::string(node_id)};
  return detail::OneRow<queries::Node>(store_, &Store::Normal, ctx,
                                       [&](auto& q) { return q.UpdateNodeMetadata(ctx, p); });
}

}  // namespace brimoth::store
