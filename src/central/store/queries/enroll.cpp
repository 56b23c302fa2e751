// Statements of node enrollment requests. An enrollment leaves 'pending' once, by one UPDATE
// whose WHERE carries the guard, so of two concurrent decisions the first to commit wins.
#include "src/central/store/queries/enroll.hpp"

namespace brimoth::queries {
namespace {

// The status is a literal, so a new row starts as 'pending' whatever the caller passes. It also
// shifts the numbering: the seventh column is status, but $7 is expires_at. RETURNING hands back
// the stored row, with its jsonb values as the database renders them.
constexpr std::string_view kCreateEnrollment = R"(-- name: CreateEnrollment :one
INSERT INTO enrollments (id, user_code, poll_secret_hash, node_rec, info, client_ip, status,
                         expires_at, created_at)
VALUES ($1, $2, $3, $4, $5, $6, 'pending', $7, $8)
RETURNING id, user_code, poll_secret_hash, node_rec, info, client_ip, status, workspace_id,
          approved_by, expires_at, last_poll_at, created_at)";

// Finds the row in any status and past its expiry; the caller judges both from the returned
// fields.
constexpr std::string_view kGetEnrollmentByID = R"(-- name: GetEnrollmentByID :one
SELECT id, user_code, poll_secret_hash, node_rec, info, client_ip, status, workspace_id,
       approved_by, expires_at, last_poll_at, created_at
FROM enrollments
WHERE id = $1)";

constexpr std::string_view kGetEnrollmentByUserCode = R"(-- name: GetEnrollmentByUserCode :one
SELECT id, user_code, poll_secret_hash, node_rec, info, client_ip, status, workspace_id,
       approved_by, expires_at, last_poll_at, created_at
FROM enrollments
WHERE user_code = $1)";

// Status, workspace and approver change in one UPDATE, so no reader sees an approved row without
// the values given here. expires_at is not part of the guard, so an expired enrollment that is
// still pending can be approved.
constexpr std::string_view kApproveEnrollment = R"(-- name: ApproveEnrollment :one
UPDATE enrollments
SET status = 'approved', workspace_id = $2, approved_by = $3
WHERE id = $1 AND status = 'pending'
RETURNING id, user_code, poll_secret_hash, node_rec, info, client_ip, status, workspace_id,
          approved_by, expires_at, last_poll_at, created_at)";

// Leaves workspace_id and approved_by as they were; only the status records the denial.
constexpr std::string_view kDenyEnrollment = R"(-- name: DenyEnrollment :one
UPDATE enrollments
SET status = 'denied'
WHERE id = $1 AND status = 'pending'
RETURNING id, user_code, poll_secret_hash, node_rec, info, client_ip, status, workspace_id,
          approved_by, expires_at, last_poll_at, created_at)";

// The join doubles as the membership check: a user outside the workspace gets no row and takes no
// lock. OF w limits the lock to the workspace row and leaves the membership row free. It conflicts
// with the FOR SHARE lock that the pairing statements take on workspaces, so either one waits for
// the other.
constexpr std::string_view kLockWorkspaceNodeLimit = R"(-- name: LockWorkspaceNodeLimit :one
SELECT w.node_limit
FROM workspaces w
JOIN workspace_members m ON m.workspace_id = w.id
WHERE w.id = $1 AND m.user_id = $2
FOR UPDATE OF w)";

// No status guard: a poll is stamped on a decided or expired enrollment too.
constexpr std::string_view kUpdateEnrollmentPoll = R"(-- name: UpdateEnrollmentPoll :exec
UPDATE enrollments
SET last_poll_at = $2
WHERE id = $1)";

// An approved enrollment stays until $2, for its node to collect.
constexpr std::string_view kDeleteExpiredEnrollments = R"(-- name: DeleteExpiredEnrollments :exec
DELETE FROM enrollments
WHERE expires_at < $1 AND (status <> 'approved' OR expires_at < $2))";

// The five statements that return an enrollment share this scan. It reads by position, so their
// column lists and these twelve fields must stay in the same order.
Result<Enrollment> OneEnrollment(DBTX& db, const Context& ctx, std::string_view sql,
                                 std::span<const db::Param> args) {
  return kind::One<Enrollment>(db, ctx, sql, args, [](auto& r, Enrollment& e) {
    return r.Scan(e.ID, e.UserCode, e.PollSecretHash, e.NodeRec, e.Info, e.ClientIp, e.Status,
                  e.WorkspaceID, e.ApprovedBy, e.ExpiresAt, e.LastPollAt, e.CreatedAt);
  });
}

}  // namespace

Result<Enrollment> EnrollQueries::CreateEnrollment(const Context& ctx,
                                                   const CreateEnrollmentParams& arg) {
  const db::Param args[] = {arg.ID,   arg.UserCode, arg.PollSecretHash, arg.NodeRec,
                            arg.Info, arg.ClientIp, arg.ExpiresAt,      arg.CreatedAt};
  return OneEnrollment(*db_, ctx, kCreateEnrollment, args);
}

Result<Enrollment> EnrollQueries::GetEnrollmentByID(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return OneEnrollment(*db_, ctx, kGetEnrollmentByID, args);
}

Result<Enrollment> EnrollQueries::GetEnrollmentByUserCode(const Context& ctx,
                                                          std::string_view user_code) {
  const db::Param args[] = {user_code};
  return OneEnrollment(*db_, ctx, kGetEnrollmentByUserCode, args);
}

// Of two concurrent approvals, the later UPDATE waits for the row, finds it no longer 'pending'
// and gives db::ErrNoRows. An unknown id gives the same error, so telling the cases apart takes a
// read by id.
Result<Enrollment> EnrollQueries::ApproveEnrollment(const Context& ctx, std::string_view id,
                                                    const db::NullText& workspace_id,
                                                    const db::NullText& approved_by) {
  const db::Param args[] = {id, workspace_id, approved_by};
  return OneEnrollment(*db_, ctx, kApproveEnrollment, args);
}

Result<Enrollment> EnrollQueries::DenyEnrollment(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return OneEnrollment(*db_, ctx, kDenyEnrollment, args);
}

// The lock lasts until the transaction ends, so a check against the limit holds only if it and the
// write it allows follow in that same transaction.
Result<std::int32_t> EnrollQueries::LockWorkspaceNodeLimit(const Context& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view user_id) {
  const db::Param args[] = {workspace_id, user_id};
  return kind::One<std::int32_t>(*db_, ctx, kLockWorkspaceNodeLimit, args,
                                 [](auto& r, std::int32_t& out) { return r.Scan(out); });
}

// An unknown id changes nothing and still returns Ok.
Status EnrollQueries::UpdateEnrollmentPoll(const Context& ctx, std::string_view id,
                                           db::Timestamp at) {
  const db::Param args[] = {id, at};
  return kind::None(*db_, ctx, kUpdateEnrollmentPoll, args);
}

// With `before` 12:00 and `approved_before` 11:00, a pending row that expired at 11:30 is deleted
// while an approved one stays until the second cutoff passes 11:30. An `approved_before` later
// than `before` has no effect, since the first test applies to approved rows as well.
Status EnrollQueries::DeleteExpiredEnrollments(const Context& ctx, db::Timestamp before,
                                               db::Timestamp approved_before) {
  const db::Param args[] = {before, approved_before};
  return kind::None(*db_, ctx, kDeleteExpiredEnrollments, args);
}

}  // namespace brimoth::queries
