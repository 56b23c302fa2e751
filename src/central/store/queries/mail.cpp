// Statements of the mail outbox. None of them checks a row's current status: a mark overwrites
// the previous one, and marking a missing row changes nothing.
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

constexpr std::string_view kMarkMailFailed = R"(-- name: MarkMailFailed :exec
UPDATE mail_outbox
SET status = $2, attempts = $3, last_error = $4, last_attempted_at = $5
WHERE id = $1)";

constexpr std::string_view kMarkMailSent = R"(-- name: MarkMailSent :exec
UPDATE mail_outbox
SET status = 'sent', sent_at = $2, last_error = NULL
WHERE id = $1)";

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

Result<std::vector<MailOutbox>> MailQueries::ListQueuedMail(const Context& ctx, std::int32_t limit) {
  const db::Param args[] = {limit};
  return kind::Many<MailOutbox>(*db_, ctx, kListQueuedMail, args,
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
