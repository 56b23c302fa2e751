// Statements of the mail outbox. "sent" and "failed" are final: a mark changes only a row still
// queued, and marking a missing or final row changes nothing.
#include "src/central/store/queries/mail.hpp"

namespace brimoth::queries {
namespace {

constexpr std::string_view kEnqueueMail = R"(-- name: EnqueueMail :exec
INSERT INTO mail_outbox (id, to_email, template, locale, params, status, attempts, created_at)
VALUES ($1, $2, $3, $4, $5, 'queued', 0, $6))";

constexpr std::string_view kGetMailByID = R"(-- name: GetMailByID :one
SELECT id, to_email, template, locale, params, status, attempts, last_error, created_at,
       sent_at, last_attempted_at
FROM mail_outbox
WHERE id = $1)";

// Never-attempted mails first, then the oldest; the limit applies after ordering.
constexpr std::string_view kListQueuedMail = R"(-- name: ListQueuedMail :many
SELECT id, to_email, template, locale, params, status, attempts, last_error, created_at,
       sent_at, last_attempted_at
FROM mail_outbox
WHERE status = 'queued'
ORDER BY (attempts > 0) ASC, created_at ASC
LIMIT $1)";

// The queued rows due at $1: first attempts from their creation on, retries once the back-off of
// $2 microseconds × 2^min(attempts − 1, 10) has passed since the last attempt (or since the
// creation when that time is missing). The longest due come first.
constexpr std::string_view kListDueMail = R"(-- name: ListDueMail :many
SELECT id, to_email, template, locale, params, status, attempts, last_error, created_at,
       sent_at, last_attempted_at
FROM (
  SELECT *,
         CASE WHEN attempts = 0 THEN created_at
              ELSE COALESCE(last_attempted_at, created_at)
                   + $2::bigint * (1 << LEAST(GREATEST(attempts - 1, 0), 10))
                     * interval '1 microsecond'
         END AS due_at
  FROM mail_outbox
  WHERE status = 'queued'
) AS queued
WHERE attempts = 0 OR due_at <= $1
ORDER BY due_at ASC, created_at ASC, id ASC
LIMIT $3)";

// The row while it is queued, locked until the transaction ends; no row when another
// transaction holds it (it is not waited for) or it is no longer queued.
constexpr std::string_view kClaimQueuedMail = R"(-- name: ClaimQueuedMail :one
SELECT id, to_email, template, locale, params, status, attempts, last_error, created_at,
       sent_at, last_attempted_at
FROM mail_outbox
WHERE id = $1 AND status = 'queued'
FOR UPDATE SKIP LOCKED)";

constexpr std::string_view kMarkMailFailed = R"(-- name: MarkMailFailed :exec
UPDATE mail_outbox
SET status = $2, attempts = $3, last_error = $4, last_attempted_at = $5
WHERE id = $1 AND status = 'queued')";

constexpr std::string_view kMarkMailSent = R"(-- name: MarkMailSent :exec
UPDATE mail_outbox
SET status = 'sent', sent_at = $2, last_error = NULL
WHERE id = $1 AND status = 'queued')";

template <class R>
Status ScanMailOutbox(R& r, MailOutbox& m) {
  return r.Scan(m.ID, m.ToEmail, m.Template, m.Locale, m.Params, m.Status, m.Attempts, m.LastError,
                m.CreatedAt, m.SentAt, m.LastAttemptedAt);
}

}  // namespace

Status MailQueries::EnqueueMail(const Context& ctx, const EnqueueMailParams& arg) {
  const db::Param args[] = {arg.ID,     arg.ToEmail, arg.Template,
                            arg.Locale, arg.Params,  arg.CreatedAt};
  return kind::None(*db_, ctx, kEnqueueMail, args);
}

Result<MailOutbox> MailQueries::GetMailByID(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<MailOutbox>(*db_, ctx, kGetMailByID, args,
                               [](auto& r, MailOutbox& m) { return ScanMailOutbox(r, m); });
}

Result<std::vector<MailOutbox>> MailQueries::ListQueuedMail(const Context& ctx,
                                                            std::int32_t limit) {
  const db::Param args[] = {limit};
  return kind::Many<MailOutbox>(*db_, ctx, kListQueuedMail, args,
                                [](auto& r, MailOutbox& m) { return ScanMailOutbox(r, m); });
}

Result<std::vector<MailOutbox>> MailQueries::ListDueMail(const Context& ctx,
                                                         const ListDueMailParams& arg) {
  const db::Param args[] = {arg.Now, arg.BaseBackoffMicros, arg.Limit};
  return kind::Many<MailOutbox>(*db_, ctx, kListDueMail, args,
                                [](auto& r, MailOutbox& m) { return ScanMailOutbox(r, m); });
}

Result<MailOutbox> MailQueries::ClaimQueuedMail(const Context& ctx, std::string_view id) {
  const db::Param args[] = {id};
  return kind::One<MailOutbox>(*db_, ctx, kClaimQueuedMail, args,
                               [](auto& r, MailOutbox& m) { return ScanMailOutbox(r, m); });
}

Status MailQueries::MarkMailFailed(const Context& ctx, const MarkMailFailedParams& arg) {
  const db::Param args[] = {arg.ID, arg.Status, arg.Attempts, arg.LastError, arg.LastAttemptedAt};
  return kind::None(*db_, ctx, kMarkMailFailed, args);
}

Status MailQueries::MarkMailSent(const Context& ctx, const MarkMailSentParams& arg) {
  const db::Param args[] = {arg.ID, arg.SentAt};
  return kind::None(*db_, ctx, kMarkMailSent, args);
}

}  // namespace brimoth::queries
