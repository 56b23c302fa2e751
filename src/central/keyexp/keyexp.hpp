// Node key expiry warnings: once a node's key expires at most 7 days ahead, one
// "node_key_expiring" mail is queued for that node and expiry, to one live member of its
// workspace. The mail id names the node and the expiry, so the outbox's primary key and the
// storage listing (which skips nodes already warned for that expiry, whatever the row's status)
// keep a warning from being queued twice, also across restarts.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/central/mail/template.hpp"

namespace brimoth::keyexp {

inline constexpr Duration kWindow = std::chrono::hours(7 * 24);

struct ExpiringNodeMailTarget {
  std::string NodeID;
  std::string WorkspaceID;
  std::string NodeName;
  Time KeyExpiresAt{};
  std::string UserID;
  std::string UserEmail;
  std::string UserLocale;
};

// The storage the warnings need.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // One outbox row with this id and the "node_key_expiring" template; an existing id fails with
  // the unique violation.
  virtual Status EnqueueExpiryMail(const Context& ctx, std::string_view mailID,
                                   std::string_view toEmail, std::string_view locale,
                                   std::string_view paramsJSON, Time createdAt) = 0;
  // A row per live node and live member of its workspace whose key expires after `now` and
  // within `window`, nodes already warned for that expiry left out, earliest expiry first.
  virtual Result<std::vector<ExpiringNodeMailTarget>> ListExpiringForMail(const Context& ctx,
                                                                          Time now,
                                                                          Duration window) = 0;
};

// "mail_keyexp_<node id>_<expiry in Unix seconds>".
std::string MailID(std::string_view nodeID, Time expiresAt);

class Notifier {
 public:
  // `source` may be null: CheckAndQueue then does nothing. Each warning links to the servers
  // page of the console `settings` name, and names their contact.
  Notifier(std::shared_ptr<NodeSource> source, mail::Settings settings, Logger logger)
      : source_(std::move(source)), settings_(std::move(settings)), logger_(std::move(logger)) {}

  // Queues the warnings due at `now`; gives how many. Only the listing's failure is returned
  // ("keyexp: list expiring nodes: %w"); a row that fails is logged and tried again next run.
  Result<int> CheckAndQueue(const Context& ctx, Time now);

 private:
  std::shared_ptr<NodeSource> source_;
  mail::Settings settings_;
  Logger logger_;
  Mutex mu_;
  // The ids this process has queued.
  std::set<std::string, std::less<>> seen_ BRIMOTH_GUARDED_BY(mu_);
};

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<NodeSource> source, mail::Settings settings,
                                      Logger logger);

}  // namespace brimoth::keyexp
