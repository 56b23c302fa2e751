// Every SQL statement of the system, one named, typed operation each, over a narrow database
// interface. The SQL texts are constants that begin with a comment naming the statement; every
// value is a bound parameter. The layer maps no error: callers compare db::ErrNoRows by identity
// and read the SQLSTATE from db::ServerError where they need it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/db/conn.hpp"
#include "src/db/types.hpp"

namespace brimoth::queries {

// Exec, Query and QueryRow: what an open transaction of Store, or a pooled connection, offers.
using DBTX = db::Querier;

// The four kinds of statement.
namespace kind {

// One row: QueryRow and one scan; no row gives db::ErrNoRows; other errors unchanged.
template <class T, class Scan>
Result<T> One(DBTX& db, const Context& ctx, std::string_view sql, std::span<const db::Param> args,
              Scan scan) {
  db::Row row = db.QueryRow(ctx, sql, args);
  T out{};
  BRIMOTH_RETURN_IF_ERROR(scan(row, out));
  return out;
}

// Many rows, in the order the database returns them; none is an empty list.
template <class T, class Scan>
Result<std::vector<T>> Many(DBTX& db, const Context& ctx, std::string_view sql,
                            std::span<const db::Param> args, Scan scan) {
  BRIMOTH_ASSIGN_OR_RETURN(db::Rows rows, db.Query(ctx, sql, args));
  std::vector<T> out;
  while (rows.Next()) {
    T item{};
    BRIMOTH_RETURN_IF_ERROR(scan(rows, item));
    out.push_back(std::move(item));
  }
  BRIMOTH_RETURN_IF_ERROR(rows.Err());
  return out;
}

// No result: the server's error or none.
inline Status None(DBTX& db, const Context& ctx, std::string_view sql,
                   std::span<const db::Param> args) {
  auto tag = db.Exec(ctx, sql, args);
  if (!tag) return Fail(tag.error());
  return Ok();
}

// The number of rows affected, from the command tag; 0 when the guard matched nothing.
inline Result<std::int64_t> Affected(DBTX& db, const Context& ctx, std::string_view sql,
                                     std::span<const db::Param> args) {
  BRIMOTH_ASSIGN_OR_RETURN(db::CommandTag tag, db.Exec(ctx, sql, args));
  return tag.RowsAffected();
}

}  // namespace kind

// ---- mail ----

// A row of mail_outbox.
struct MailOutbox {
  std::string ID;
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  db::Json Params;
  std::string Status;
  std::int32_t Attempts = 0;
  db::NullText LastError;
  db::Timestamp CreatedAt;
  db::Timestamp SentAt;
  db::Timestamp LastAttemptedAt;

  bool operator==(const MailOutbox&) const = default;
};

struct EnqueueMailParams {
  std::string ID;
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  db::Json Params;
  db::Timestamp CreatedAt;
};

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

// The named statements over one DBTX; built per transaction and dropped with it.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  // mail
  Status EnqueueMail(const Context& ctx, const EnqueueMailParams& arg);
  Result<MailOutbox> GetMailByID(const Context& ctx, std::string_view id);
  Result<std::vector<MailOutbox>> ListQueuedMail(const Context& ctx, std::int32_t limit);
  Status MarkMailFailed(const Context& ctx, const MarkMailFailedParams& arg);
  Status MarkMailSent(const Context& ctx, const MarkMailSentParams& arg);

 private:
  DBTX* db_;
};

inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace brimoth::queries
