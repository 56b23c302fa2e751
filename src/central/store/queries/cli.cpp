// Statements of CLI sign-in requests and the read-only tokens issued for them. A request moves
// from 'pending' once, and a token is claimed and revoked once; each of these is one UPDATE whose
// WHERE carries the guard, so the database's row lock decides between concurrent writers.
#include "src/central/store/queries/cli.hpp"

namespace brimoth::queries {
namespace {

// The status is a literal, so the placeholders fall one behind the columns after it: $8 is
// expires_at and $9 is created_at. user_id, token_id and last_poll_at are left to their column
// defaults.
constexpr std::string_view kCreateCLIRequest = R"(-- name: CreateCLIRequest :one
INSERT INTO cli_requests (id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip,
                          status, expires_at, created_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9)
RETURNING id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
          token_id, expires_at, last_poll_at, created_at)";

// Neither status nor expires_at is tested, so a denied or expired request is returned too and the
// caller has to check both.
constexpr std::string_view kGetCLIRequestByID = R"(-- name: GetCLIRequestByID :one
SELECT id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
       token_id, expires_at, last_poll_at, created_at
FROM cli_requests
WHERE id = $1)";

constexpr std::string_view kGetCLIRequestByUserCode = R"(-- name: GetCLIRequestByUserCode :one
SELECT id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
       token_id, expires_at, last_poll_at, created_at
FROM cli_requests
WHERE user_code = $1)";

// A request that is already approved, denied or expired by status matches nothing and gives no
// row, so a second approval cannot replace user_id. expires_at is not part of the guard: a pending
// request past its time can still be approved here unless the caller checks first.
constexpr std::string_view kApproveCLIRequest = R"(-- name: ApproveCLIRequest :one
UPDATE cli_requests
SET status = 'approved', user_id = $2
WHERE id = $1 AND status = 'pending'
RETURNING id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
          token_id, expires_at, last_poll_at, created_at)";

// user_id is not written, so the row does not tell who denied it.
constexpr std::string_view kDenyCLIRequest = R"(-- name: DenyCLIRequest :one
UPDATE cli_requests
SET status = 'denied'
WHERE id = $1 AND status = 'pending'
RETURNING id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
          token_id, expires_at, last_poll_at, created_at)";

// Claiming leaves the status at 'approved'; a token_id that is not NULL is the only mark of a
// claimed request. The clean-up and the ending of unclaimed requests both read that mark, so the
// two columns have to be kept in step.
constexpr std::string_view kClaimCLIRequestToken = R"(-- name: ClaimCLIRequestToken :one
UPDATE cli_requests
SET token_id = $2
WHERE id = $1 AND status = 'approved' AND token_id IS NULL
RETURNING id, user_code, poll_secret_hash, os, hostname, cli_version, client_ip, status, user_id,
          token_id, expires_at, last_poll_at, created_at)";

constexpr std::string_view kUpdateCLIRequestPoll = R"(-- name: UpdateCLIRequestPoll :exec
UPDATE cli_requests
SET last_poll_at = $2
WHERE id = $1)";

// An approved request whose token was not yet claimed stays until $2, for its client to claim.
constexpr std::string_view kDeleteExpiredCLIRequests = R"(-- name: DeleteExpiredCLIRequests :exec
DELETE FROM cli_requests
WHERE expires_at < $1 AND (status <> 'approved' OR token_id IS NOT NULL OR expires_at < $2))";

// last_used_at and revoked_at are not set here but still returned, so that the row fits the same
// scan as the other token statements.
constexpr std::string_view kCreateCLIToken = R"(-- name: CreateCLIToken :one
INSERT INTO cli_tokens (id, user_id, token_hash, scope, os, hostname, created_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id, user_id, token_hash, scope, os, hostname, created_at, expires_at, last_used_at,
          revoked_at)";

// Revoked and expired tokens are found as well. A caller that authenticates with the result must
// look at revoked_at and expires_at itself.
constexpr std::string_view kGetCLITokenByHash = R"(-- name: GetCLITokenByHash :one
SELECT id, user_id, token_hash, scope, os, hostname, created_at, expires_at, last_used_at,
       revoked_at
FROM cli_tokens
WHERE token_hash = $1)";

constexpr std::string_view kListCLITokensByUser = R"(-- name: ListCLITokensByUser :many
SELECT id, user_id, scope, os, hostname, created_at, expires_at, last_used_at, revoked_at
FROM cli_tokens
WHERE user_id = $1
ORDER BY created_at DESC)";

// The user_id test keeps one user from revoking another's token by its id. A foreign, unknown or
// already revoked token gives no row, and the first revocation time is kept.
constexpr std::string_view kRevokeCLIToken = R"(-- name: RevokeCLIToken :one
UPDATE cli_tokens
SET revoked_at = $2
WHERE id = $1 AND user_id = $3 AND revoked_at IS NULL
RETURNING id, user_id, token_hash, scope, os, hostname, created_at, expires_at, last_used_at,
          revoked_at)";

// The hash alone selects the token, with no user to match. An expired token can still be revoked,
// since only revoked_at is tested.
constexpr std::string_view kRevokeCLITokenByHash = R"(-- name: RevokeCLITokenByHash :one
UPDATE cli_tokens
SET revoked_at = $2
WHERE token_hash = $1 AND revoked_at IS NULL
RETURNING id, user_id, token_hash, scope, os, hostname, created_at, expires_at, last_used_at,
          revoked_at)";

// Tokens revoked earlier keep their time, which the clean-up measures their age by.
constexpr std::string_view kRevokeCLITokensForUser = R"(-- name: RevokeCLITokensForUser :exec
UPDATE cli_tokens
SET revoked_at = $2
WHERE user_id = $1 AND revoked_at IS NULL)";

// An account's deletion ends the requests approved in its name that gave no token yet: none can
// give one afterwards, also once the account is recovered.
constexpr std::string_view kEndUnclaimedCLIRequestsForUser =
    R"(-- name: EndUnclaimedCLIRequestsForUser :exec
UPDATE cli_requests
SET status = 'expired'
WHERE user_id = $1 AND status = 'approved' AND token_id IS NULL)";

constexpr std::string_view kUpdateCLITokenLastUsed = R"(-- name: UpdateCLITokenLastUsed :exec
UPDATE cli_tokens
SET last_used_at = $2
WHERE id = $1)";

// Either condition is enough. With a cutoff of day 30, a token revoked on day 10 goes even if it
// would expire on day 90, and one that expired on day 20 goes even if it was revoked on day 35.
constexpr std::string_view kDeleteExpiredCLITokens = R"(-- name: DeleteExpiredCLITokens :exec
DELETE FROM cli_tokens
WHERE (revoked_at IS NOT NULL AND revoked_at < $1) OR expires_at < $1)";

// Columns are matched by position, not by name. This order must equal the column list of every
// statement run through OneRequest; a column added or moved in one place has to change in all of
// them.
template <class R>
Status ScanCliRequest(R& r, CliRequest& c) {
  return r.Scan(c.ID, c.UserCode, c.PollSecretHash, c.Os, c.Hostname, c.CliVersion, c.ClientIp,
                c.Status, c.UserID, c.TokenID, c.ExpiresAt, c.LastPollAt, c.CreatedAt);
}

// The same positional rule holds for the statements run through OneToken. The token list does not
// select token_hash and therefore cannot use this scan.
template <class R>
Status ScanCliToken(R& r, CliToken& t) {
  return r.Scan(t.ID, t.UserID, t.TokenHash, t.Scope, t.Os, t.Hostname, t.CreatedAt, t.ExpiresAt,
                t.LastUsedAt, t.RevokedAt);
}

// Ties the full request column list to its scan, so each method only supplies a statement and its
// arguments. The span views the caller's local array, which lives until this call returns.
Result<CliRequest> OneRequest(DBTX& db, const Context& ctx, std::string_view sql,
                              std::span<const db::Param> args) {
  return kind::One<CliRequest>(db, ctx, sql, args,
                               [](auto& r, CliRequest& c) { return ScanCliRequest(r, c); });
}

Result<CliToken> OneToken(DBTX& db, const Context& ctx, std::string_view sql,
                          std::span<const db::Param> args) {
  return kind::One<CliToken>(db, ctx, sql, args,
                             [](auto& r, CliToken& t) { return ScanCliToken(r, t); });
}

}  // namespace

Result<CliRequest> CLIQueries::CreateCLIRequest(const Context& ctx,
                                                const CreateCLIRequestParams& arg) {
  // Order follows $1 to $9 of the statement; the status has no entry because the SQL sets it.
  const db::Param args[] = {arg.ID,       arg.UserCode,  arg.PollSecretHash,
                            arg.Os,       arg.Hostname,  arg.CliVersion,
                            arg.ClientIp, arg.ExpiresAt, arg.CreatedAt};
  return OneRequest(*db_, ctx, kCreateCLIRequest, args);
}

Result<CliRequest> CLIQueries::GetCLIRequestByID(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return OneRequest(*db_, ctx, kGetCLIRequestByID, args);
}

Result<CliRequest> CLIQueries::GetCLIRequestByUserCode(const Context& ctx,
                                                       std::string_view user_code) {
  const db::Param args[] = {user_code};
  return OneRequest(*db_, ctx, kGetCLIRequestByUserCode, args);
}

Result<CliRequest> CLIQueries::ApproveCLIRequest(const Context& ctx, std::string_view id,
                                                 std::string_view user_id) {
  const db::Param args[] = {id, user_id};
  return OneRequest(*db_, ctx, kApproveCLIRequest, args);
}

Result<CliRequest> CLIQueries::DenyCLIRequest(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return OneRequest(*db_, ctx, kDenyCLIRequest, args);
}

// Of several callers claiming the same request, one gets the row back. A caller without a row must
// not treat its token_id as attached to the request.
Result<CliRequest> CLIQueries::ClaimCLIRequestToken(const Context& ctx, std::string_view id,
                                                    std::string_view token_id) {
  const db::Param args[] = {id, token_id};
  return OneRequest(*db_, ctx, kClaimCLIRequestToken, args);
}

// Writes whatever the request's status is, and an unknown id changes nothing without being
// reported as a count.
Status CLIQueries::UpdateCLIRequestPoll(const Context& ctx, std::string_view id, db::Timestamp at) {
  const db::Param args[] = {id, at};
  return kind::None(*db_, ctx, kUpdateCLIRequestPoll, args);
}

// Example with before at 12:00 and unclaimed_before at 11:00: a pending request that expired at
// 11:30 is deleted, an approved and unclaimed one from 11:30 stays, and one from 10:59 goes.
// unclaimed_before has to be the earlier time; if it equals or passes before, unclaimed requests
// get no extra time.
Status CLIQueries::DeleteExpiredCLIRequests(const Context& ctx, db::Timestamp before,
                                            db::Timestamp unclaimed_before) {
  const db::Param args[] = {before, unclaimed_before};
  return kind::None(*db_, ctx, kDeleteExpiredCLIRequests, args);
}

Result<CliToken> CLIQueries::CreateCLIToken(const Context& ctx, const CreateCLITokenParams& arg) {
  const db::Param args[] = {arg.ID, arg.UserID,   arg.TokenHash, arg.Scope,
                            arg.Os, arg.Hostname, arg.CreatedAt, arg.ExpiresAt};
  return OneToken(*db_, ctx, kCreateCLIToken, args);
}

Result<CliToken> CLIQueries::GetCLITokenByHash(const Context& ctx, BytesView token_hash) {
  // The hash is raw bytes, so it is bound explicitly as bytea, unlike the text arguments
  // elsewhere.
  const db::Param args[] = {db::Param::Bytea(token_hash)};
  return OneToken(*db_, ctx, kGetCLITokenByHash, args);
}

Result<std::vector<ListCLITokensByUserRow>> CLIQueries::ListCLITokensByUser(
    const Context& ctx, std::string_view user_id) {
  const db::Param args[] = {user_id};
  // Scans into its own row type, in the order of the shorter column list. Revoked and expired
  // tokens are included, newest first, and carry their times so the caller can tell them apart.
  return kind::Many<ListCLITokensByUserRow>(
      *db_, ctx, kListCLITokensByUser, args, [](auto& r, ListCLITokensByUserRow& t) {
        return r.Scan(t.ID, t.UserID, t.Scope, t.Os, t.Hostname, t.CreatedAt, t.ExpiresAt,
                      t.LastUsedAt, t.RevokedAt);
      });
}

Result<CliToken> CLIQueries::RevokeCLIToken(const Context& ctx, std::string_view id,
                                            db::Timestamp at, std::string_view user_id) {
  // user_id comes last because it is $3, although the WHERE tests it before revoked_at.
  const db::Param args[] = {id, at, user_id};
  return OneToken(*db_, ctx, kRevokeCLIToken, args);
}

Result<CliToken> CLIQueries::RevokeCLITokenByHash(const Context& ctx, BytesView token_hash,
                                                  db::Timestamp at) {
  const db::Param args[] = {db::Param::Bytea(token_hash), at};
  return OneToken(*db_, ctx, kRevokeCLITokenByHash, args);
}

// Reaches only tokens that already exist. A request approved for the user but not yet claimed
// could still yield a new one, so shutting out an account also needs
// EndUnclaimedCLIRequestsForUser.
Status CLIQueries::RevokeCLITokensForUser(const Context& ctx, std::string_view user_id,
                                          db::Timestamp at) {
  const db::Param args[] = {user_id, at};
  return kind::None(*db_, ctx, kRevokeCLITokensForUser, args);
}

// Leaving 'approved' makes the guard of ClaimCLIRequestToken fail from then on. It also ends the
// longer stay of unclaimed requests, so DeleteExpiredCLIRequests removes these by its first time
// alone. Requests still pending are not touched.
Status CLIQueries::EndUnclaimedCLIRequestsForUser(const Context& ctx, std::string_view user_id) {
  const db::Param args[] = {user_id};
  return kind::None(*db_, ctx, kEndUnclaimedCLIRequestsForUser, args);
}

Status CLIQueries::UpdateCLITokenLastUsed(const Context& ctx, std::string_view id,
                                          db::Timestamp at) {
  const db::Param args[] = {id, at};
  return kind::None(*db_, ctx, kUpdateCLITokenLastUsed, args);
}

// One cutoff serves both revocation and expiry, and the comparison is strict: a token whose time
// equals the cutoff stays. A cutoff in the past keeps ended tokens listed for that long.
Status CLIQueries::DeleteExpiredCLITokens(const Context& ctx, db::Timestamp cutoff) {
  const db::Param args[] = {cutoff};
  return kind::None(*db_, ctx, kDeleteExpiredCLITokens, args);
}

}  // namespace brimoth::queries
