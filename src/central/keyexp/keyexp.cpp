/*
 * Queues a warning mail for each node key about to expire. CheckAndQueue lists the candidates,
 * drops those outside the window or already queued by this process, and enqueues the rest under an
 * id built by MailID from node and expiry, which makes a renewed key a new warning.
 */
#include "src/central/keyexp/keyexp.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "src/base/timefmt.hpp"

namespace brimoth::keyexp {

std::string MailID(std::string_view nodeID, Time expiresAt) {
  return fmt::format("mail_keyexp_{}_{}", nodeID, UnixSeconds(expiresAt));
}

Result<int> Notifier::CheckAndQueue(const Context& ctx, Time now) {
  if (!source_) return 0;
  auto targets = source_->ListExpiringForMail(ctx, now, kWindow);
  if (!targets) return Fail(Error::Wrap("keyexp: list expiring nodes", targets.error()));

  int queued = 0;
  for (const ExpiringNodeMailTarget& t : *targets) {
    Duration left = t.KeyExpiresAt - now;
    // Exactly 7 days left still counts; 7 days and one second, or nothing left, does not.
    if (left <= Duration::zero() || left > kWindow) continue;
    std::string id = MailID(t.NodeID, t.KeyExpiresAt);
    {
      MutexLock lock(mu_);
      // Rows for other members of the same workspace carry the same id, so the first one queued
      // wins.
      if (seen_.contains(id)) continue;
    }
    std::string locale = t.UserLocale == "ko" || t.UserLocale == "en" ? t.UserLocale : "ko";
    std::string expires = FormatRFC3339(t.KeyExpiresAt);
    // node_id and key_expires_at are what the storage listing matches on.
    boost::json::object o;
    o["node_id"] = t.NodeID;
    o["key_expires_at"] = expires;
    o["target_name"] = t.NodeName;
    o["occurred_at"] = expires;
    o["action_url"] = settings_.ConsoleURL + "/servers";
    o["support_mail"] = settings_.SupportMail;
    std::string params = boost::json::serialize(o);
    if (Status st = source_->EnqueueExpiryMail(ctx, id, t.UserEmail, locale, params, now); !st) {
      logger_.Warn("failed to enqueue expiry mail (might be already queued)",
                   {{"node_id", t.NodeID}, {"err", st.error()}});
      // The id stays out of seen_, so another member's row or a later run can still queue it.
      continue;
    }
    {
      MutexLock lock(mu_);
      seen_.insert(id);
    }
    logger_.Info("queued 7-day key expiry warning mail",
                 {{"node_id", t.NodeID}, {"to", t.UserEmail}, {"expires_at", expires}});
    ++queued;
  }
  return queued;
}

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<NodeSource> source, mail::Settings settings,
                                      Logger logger) {
  return std::make_shared<Notifier>(std::move(source), std::move(settings), std::move(logger));
}

}  // namespace brimoth::keyexp
