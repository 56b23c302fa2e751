/*
 * Stores outbox items as rows of mail_outbox through the generated-style query calls and turns
 * rows back into items. Reads run in a ReadOnly transaction and are converted after it ends;
 * writes run in a Normal one, except that Enqueue joins a transaction the caller passes in.
 * Deliver keeps claim, callback and mark inside a single transaction. FailedParams is shared by
 * MarkFailed and Deliver, so a failed attempt is stored the same way on both paths.
 */
#include "src/central/mail/outbox.hpp"

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/text.hpp"
#include "src/central/store/queries/queries.hpp"

namespace brimoth::mail {
namespace {

constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 1000;

// Takes the row by value so its strings can be moved out. A NULL last error becomes an empty
// string, and NULL times become nullopt.
OutboxItem FromRow(queries::MailOutbox row) {
  OutboxItem it;
  it.ID = std::move(row.ID);
  it.ToEmail = std::move(row.ToEmail);
  it.Template = std::move(row.Template);
  it.Locale = std::move(row.Locale);
  it.Params = std::move(row.Params.text);
  it.Status = std::move(row.Status);
  it.Attempts = row.Attempts;
  if (row.LastError.valid) it.LastError = std::move(row.LastError.value);
  it.CreatedAt = row.CreatedAt.time;
  if (row.SentAt.valid) it.SentAt = row.SentAt.time;
  if (row.LastAttemptedAt.valid) it.LastAttemptedAt = row.LastAttemptedAt.time;
  return it;
}

// A limit out of range falls back to the default and is not clamped: 1001 gives 50, not 1000,
// while 1000 itself is kept.
int ListLimit(int limit) { return limit < 1 || limit > kMaxListLimit ? kDefaultListLimit : limit; }

queries::MarkMailFailedParams FailedParams(std::string_view id, int attempts,
                                           std::string_view lastError, bool permanent,
                                           Time attemptedAt) {
  queries::MarkMailFailedParams p;
  p.ID = std::string(id);
  p.Status = std::string(permanent ? kStatusFailed : kStatusQueued);
  p.Attempts = attempts;
  // The text is cleaned first and tested for emptiness afterwards, so an empty error is stored as
  // NULL.
  p.LastError = db::NullText::OrNull(StorableErrorText(lastError));
  p.LastAttemptedAt =
      attemptedAt == Time{} ? db::Timestamp::Null() : db::Timestamp::At(attemptedAt);
  return p;
}

}  // namespace

// Copies piece by piece, where a piece is one whole character or one replacement. For example, the
// three bytes a, NUL, b become five bytes, as U+FFFD takes three.
std::string StorableErrorText(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), kMaxLastErrorBytes));
  for (std::size_t i = 0; i < text.size();) {
    // NUL is well-formed UTF-8, so it needs its own test; n == 0 then stands for both kinds of
    // byte to be replaced.
    std::size_t n = text[i] == '\0' ? 0 : UTF8SequenceAt(text, i);
    std::string_view piece = n == 0 ? kReplacement : text.substr(i, n);
    // Stops at the first piece that does not fit, so no character is split: after 1023 bytes a
    // two-byte character ends the text at 1023. Skipping it instead would let later, shorter
    // pieces in behind a gap.
    if (out.size() + piece.size() > kMaxLastErrorBytes) break;
    out += piece;
    // A bad byte advances by one, so decoding resumes at the very next byte and a valid character
    // after it is kept.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string NewOutboxID() {
  // RandomBytes ends the process when the system's source fails, so there is no weaker fallback.
  return "m_" + enc::Hex(crypto::RandomBytes(12));
}

// With a null tx this goes through EnqueueNormal, which calls back with its own transaction; the
// pointer is then set, so the recursion ends after one round. Status, Attempts and the other
// delivery fields of the item are not passed on.
Status SQLOutboxStore::Enqueue(const Context& ctx, db::Tx* tx, const OutboxItem& item) {
  if (tx == nullptr) return EnqueueNormal(ctx, item);
  queries::EnqueueMailParams p;
  // A generated ID is not handed back, since the item is const; a caller that needs it must set
  // the ID beforehand.
  p.ID = item.ID.empty() ? NewOutboxID() : item.ID;
  p.ToEmail = item.ToEmail;
  p.Template = item.Template;
  p.Locale = item.Locale;
  p.Params = db::Json{item.Params};
  p.CreatedAt = db::Timestamp::At(item.CreatedAt == Time{} ? clock_->Now() : item.CreatedAt);
  return queries::New(*tx).EnqueueMail(ctx, p);
}

Status SQLOutboxStore::EnqueueNormal(const Context& ctx, const OutboxItem& item) {
  return store_->Normal(ctx, [&](db::Tx& tx) { return Enqueue(ctx, &tx, item); });
}

Result<OutboxItem> SQLOutboxStore::Get(const Context& ctx, std::string_view id) {
  // Declared outside the lambda so that the row outlives the transaction. It is filled only on
  // success, which is why it may be dereferenced after the check of st.
  std::optional<queries::MailOutbox> row;
  Status st = store_->ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(row, queries::New(tx).GetMailByID(ctx, id));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap("mail: get outbox item", st.error()));
  return FromRow(std::move(*row));
}

namespace {

// The rows that `list` reads in one ReadOnly transaction, as items; a failure wrapped in `what`.
template <class List>
Result<std::vector<OutboxItem>> ListItems(const store::Store& store, const Context& ctx,
                                          std::string_view what, List list) {
  std::vector<queries::MailOutbox> rows;
  Status st = store.ReadOnly(ctx, [&](db::Tx& tx) -> Status {
    BRIMOTH_ASSIGN_OR_RETURN(rows, list(queries::New(tx)));
    return Ok();
  });
  if (!st) return Fail(Error::Wrap(what, st.error()));
  std::vector<OutboxItem> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(FromRow(std::move(r)));
  return out;
}

}  // namespace

Result<std::vector<OutboxItem>> SQLOutboxStore::ListPending(const Context& ctx, int limit) {
  return ListItems(*store_, ctx, "mail: list pending",
                   [&](queries::Queries q) { return q.ListQueuedMail(ctx, ListLimit(limit)); });
}

// The time and the base back-off go to the query as parameters, so the choice of due rows is made
// in the database. The back-off is passed in whole microseconds, and any finer part is cut off.
Result<std::vector<OutboxItem>> SQLOutboxStore::ListDue(const Context& ctx, Time now,
                                                        Duration baseBackoff, int limit) {
  queries::ListDueMailParams p{
      db::Timestamp::At(now),
      std::chrono::duration_cast<std::chrono::microseconds>(baseBackoff).count(), ListLimit(limit)};
  return ListItems(*store_, ctx, "mail: list due",
                   [&](queries::Queries q) { return q.ListDueMail(ctx, p); });
}

Status SQLOutboxStore::MarkFailed(const Context& ctx, std::string_view id, int attempts,
                                  std::string_view lastError, bool permanent, Time attemptedAt) {
  auto p = FailedParams(id, attempts, lastError, permanent, attemptedAt);
  return store_->Normal(ctx, [&](db::Tx& tx) { return queries::New(tx).MarkMailFailed(ctx, p); });
}

Result<bool> SQLOutboxStore::Deliver(const Context& ctx, std::string_view id,
                                     const DeliverFunc& deliver) {
  bool claimed = false;
  Status st = store_->Normal(ctx, [&](db::Tx& tx) -> Status {
    queries::Queries q = queries::New(tx);
    auto row = q.ClaimQueuedMail(ctx, id);
    // No row means that there was nothing to claim; that is a success with claimed still false.
    // Other errors fail the transaction.
    if (!row) return row.error().Is(db::ErrNoRows) ? Ok() : Fail(row.error());
    claimed = true;
    // An error from deliver leaves the lambda as a failure, so the transaction does not commit the
    // claim.
    BRIMOTH_ASSIGN_OR_RETURN(std::optional<DeliveryMark> mark, deliver(FromRow(std::move(*row))));
    // Without a mark the row keeps its contents, but Deliver still returns true, because deliver
    // did run.
    if (!mark) return Ok();
    if (mark->sent) return q.MarkMailSent(ctx, {std::string(id), db::Timestamp::At(mark->at)});
    return q.MarkMailFailed(
        ctx, FailedParams(id, mark->attempts, mark->lastError, mark->permanent, mark->at));
  });
  // Checked before claimed, so a failed mark or commit is reported as an error even though deliver
  // has run. The row is then still queued and can be claimed again.
  if (!st) return Fail(st.error());
  return claimed;
}

Status SQLOutboxStore::MarkSent(const Context& ctx, std::string_view id, Time sentAt) {
  queries::MarkMailSentParams p{std::string(id), db::Timestamp::At(sentAt)};
  return store_->Normal(ctx, [&](db::Tx& tx) { return queries::New(tx).MarkMailSent(ctx, p); });
}

// The outbox keeps the bare pointer, so the Store must outlive it. The clock is the constructor's
// default, SystemClock().
std::shared_ptr<SQLOutboxStore> NewSQLOutboxStore(const store::Store* store) {
  return std::make_shared<SQLOutboxStore>(std::move(store));
}

}  // namespace brimoth::mail
