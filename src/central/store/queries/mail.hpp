// The mail outbox statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A row of mail_outbox.
struct MailOutbox {
  std::string ID;
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  db::Json Params;
  std::string Status;
  std::int32_t Attempts = 0;
  // NULL until a failure is recorded, and NULL again once the mail is sent.
  db::NullText LastError;
  db::Timestamp CreatedAt;
  db::Timestamp SentAt;
  db::Timestamp LastAttemptedAt;

  bool operator==(const MailOutbox&) const = default;
};

// A new row takes no status or count from the caller: it starts as "queued" with 0 attempts and no
// error, sent time or attempt time.
struct EnqueueMailParams {
  std::string ID;
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  db::Json Params;
  db::Timestamp CreatedAt;
};

struct ListDueMailParams {
  db::Timestamp Now;
  // Wait before the first retry, in microseconds. It doubles with each further attempt up to 1024
  // times the base, so 60'000'000 gives 60 s, then 120 s, then 240 s.
  std::int64_t BaseBackoffMicros = 0;
  std::int32_t Limit = 0;
};

// Status "queued" leaves the row open to a retry, "failed" closes it. The attempt count is stored
// as given rather than added to, so the caller passes the new total.
struct MarkMailFailedParams {
  std::string ID;
  std::string Status;
  std::int32_t Attempts = 0;
  db::NullText LastError;
  db::Timestamp LastAttemptedAt;
};

struct MarkMailSentParams {
  std::string ID;
  db::Timestamp SentAt;
};

// The mail statements over one DBTX.
class MailQueries {
 public:
  explicit MailQueries(DBTX& db) : db_(&db) {}

  Status EnqueueMail(const Context& ctx, const EnqueueMailParams& arg);
  Result<MailOutbox> GetMailByID(const Context& ctx, std::string_view id);
  Result<std::vector<MailOutbox>> ListQueuedMail(const Context& ctx, std::int32_t limit);
  Result<std::vector<MailOutbox>> ListDueMail(const Context& ctx, const ListDueMailParams& arg);
  // db::ErrNoRows when the row is held elsewhere or no longer queued.
  Result<MailOutbox> ClaimQueuedMail(const Context& ctx, std::string_view id);
  Status MarkMailFailed(const Context& ctx, const MarkMailFailedParams& arg);
  Status MarkMailSent(const Context& ctx, const MarkMailSentParams& arg);

 private:
  // Borrowed; the DBTX must outlive this object.
  DBTX* db_;
};

}  // namespace brimoth::queries
