// The mail outbox: flows write one row per mail into mail_outbox, usually inside the transaction
// of the change it reports, and the outbox worker delivers the rows later. Each write is its own
// short transaction unless the caller hands one in.
//
// ListPending neither locks nor claims rows: exactly one delivering worker may serve a database.
#pragma once

#include <cstdint>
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
  // Status "failed" when permanent, else "queued"; an empty error text is stored as NULL, a zero
  // time as NULL. A missing id changes nothing and succeeds.
  virtual Status MarkFailed(const Context& ctx, std::string_view id, int attempts,
                            std::string_view lastError, bool permanent, Time attemptedAt) = 0;
  // Status "sent" at `sentAt`, last error cleared; attempts stay.
  virtual Status MarkSent(const Context& ctx, std::string_view id, Time sentAt) = 0;
};

class SQLOutboxStore final : public OutboxStore {
 public:
  explicit SQLOutboxStore(const store::Store* store, const Clock& clock = SystemClock())
      : store_(store), clock_(&clock) {}

  Status Enqueue(const Context& ctx, db::Tx* tx, const OutboxItem& item) override;
  Status EnqueueNormal(const Context& ctx, const OutboxItem& item) override;
  Result<OutboxItem> Get(const Context& ctx, std::string_view id) override;
  Result<std::vector<OutboxItem>> ListPending(const Context& ctx, int limit) override;
  Status MarkFailed(const Context& ctx, std::string_view id, int attempts,
                    std::string_view lastError, bool permanent, Time attemptedAt) override;
  Status MarkSent(const Context& ctx, std::string_view id, Time sentAt) override;

 private:
  const store::Store* store_;
  const Clock* clock_;
};

std::shared_ptr<SQLOutboxStore> NewSQLOutboxStore(const store::Store* store);

}  // namespace brimoth::mail
