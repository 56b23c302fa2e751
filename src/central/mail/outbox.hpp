// The mail outbox: flows write one row per mail into mail_outbox, usually inside the transaction
// of the change it reports, and the outbox worker delivers the rows later. Each write is its own
// short transaction unless the caller hands one in.
//
// Several delivering workers, in several processes, may serve one database: each attempt runs in
// Deliver, which holds the row for one caller alone from the claim to the mark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/store.hpp"
#include "src/db/conn.hpp"

namespace brimoth::mail {

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusFailed = "failed";

struct OutboxItem {
  std::string ID;  // empty: NewOutboxID at enqueue
  std::string ToEmail;
  std::string Template;
  std::string Locale;
  std::string Params;  // JSON text of a TemplateParams object
  std::string Status;
  int Attempts = 0;
  std::string LastError;  // empty when none
  Time CreatedAt{};       // zero: the current time at enqueue
  std::optional<Time> SentAt;
  std::optional<Time> LastAttemptedAt;
};

// "m_" and 24 lower-case hex digits of 12 random bytes.
std::string NewOutboxID();

// The mark a delivery attempt leaves on its row.
struct DeliveryMark {
  bool sent = false;  // "sent" at `at`; otherwise a failed attempt:
  int attempts = 0;
  std::string lastError;
  bool permanent = false;  // "failed" rather than "queued"
  Time at{};

  static DeliveryMark Sent(Time at) { return {true, 0, {}, false, at}; }
  static DeliveryMark Failure(int attempts, std::string lastError, bool permanent, Time at) {
    return {false, attempts, std::move(lastError), permanent, at};
  }
};

// Given the claimed row as it stands; the mark to store, nullopt to leave the row as it is, or an
// error that abandons the claim (nothing is stored).
using DeliverFunc = std::function<Result<std::optional<DeliveryMark>>(const OutboxItem& row)>;

// At most this many bytes of a last error are stored.
inline constexpr std::size_t kMaxLastErrorBytes = 1024;

// `text` as a last error can always be stored: a NUL and each byte that is not part of
// well-formed UTF-8 become U+FFFD, and the result is cut to kMaxLastErrorBytes at a character
// boundary.
std::string StorableErrorText(std::string_view text);

class OutboxStore {
 public:
  virtual ~OutboxStore() = default;
  // On `tx` when given (its error unchanged; the caller's transaction decides whether the row
  // survives), else as EnqueueNormal.
  virtual Status Enqueue(const Context& ctx, db::Tx* tx, const OutboxItem& item) = 0;
  // In one Normal transaction of its own.
  virtual Status EnqueueNormal(const Context& ctx, const OutboxItem& item) = 0;
  // "mail: get outbox item: %w"; a missing row keeps db::ErrNoRows reachable.
  virtual Result<OutboxItem> Get(const Context& ctx, std::string_view id) = 0;
  // Queued rows, never-attempted first, each group oldest first; a limit outside 1..1000 is 50.
  // "mail: list pending: %w".
  virtual Result<std::vector<OutboxItem>> ListPending(const Context& ctx, int limit) = 0;
  // The queued rows due at `now`: every first attempt (due from its creation on), and the
  // retries whose back-off (BackoffDuration of `baseBackoff` and the stored attempts) has passed
  // since the stored last attempt (or the creation), the longest due first; the limit as for
  // ListPending. "mail: list due: %w".
  virtual Result<std::vector<OutboxItem>> ListDue(const Context& ctx, Time now,
                                                  Duration baseBackoff, int limit) = 0;
  // Status "failed" when permanent, else "queued"; the error text as StorableErrorText makes it,
  // NULL when empty; a zero time as NULL. Only a queued row changes: a missing, sent or failed one
  // stays as it is, and that is a success.
  virtual Status MarkFailed(const Context& ctx, std::string_view id, int attempts,
                            std::string_view lastError, bool permanent, Time attemptedAt) = 0;
  // Status "sent" at `sentAt`, last error cleared; attempts stay. Only a queued row changes.
  virtual Status MarkSent(const Context& ctx, std::string_view id, Time sentAt) = 0;
  // One delivery attempt in one transaction: claims the row while it is queued and no other
  // caller holds it (without waiting for one that does), runs `deliver` with the claimed row,
  // stores the mark it returns as MarkSent or MarkFailed would, and commits. False when the row
  // was not claimed (`deliver` did not run). A failure of the claim, of `deliver`, of the mark or
  // of the commit stores nothing.
  virtual Result<bool> Deliver(const Context& ctx, std::string_view id,
                               const DeliverFunc& deliver) = 0;
};

class SQLOutboxStore final : public OutboxStore {
 public:
  explicit SQLOutboxStore(const store::Store* store, Clock& clock = SystemClock())
      : store_(store), clock_(&clock) {}

  Status Enqueue(const Context& ctx, db::Tx* tx, const OutboxItem& item) override;
  Status EnqueueNormal(const Context& ctx, const OutboxItem& item) override;
  Result<OutboxItem> Get(const Context& ctx, std::string_view id) override;
  Result<std::vector<OutboxItem>> ListPending(const Context& ctx, int limit) override;
  Result<std::vector<OutboxItem>> ListDue(const Context& ctx, Time now, Duration baseBackoff,
                                          int limit) override;
  Status MarkFailed(const Context& ctx, std::string_view id, int attempts,
                    std::string_view lastError, bool permanent, Time attemptedAt) override;
  Status MarkSent(const Context& ctx, std::string_view id, Time sentAt) override;
  Result<bool> Deliver(const Context& ctx, std::string_view id,
                       const DeliverFunc& deliver) override;

 private:
  const store::Store* store_;
  Clock* clock_;
};

std::shared_ptr<SQLOutboxStore> NewSQLOutboxStore(const store::Store* store);

}  // namespace brimoth::mail
