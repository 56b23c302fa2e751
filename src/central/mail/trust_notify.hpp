// Trust-event notifications: chosen trust chain entries become mails to the workspace's owners,
// and other flows queue single mails. The server's MailQueue. It keeps no state but its mail
// settings; each call uses a read-only transaction for the owners and one writing transaction
// for all of its mails, so either every owner's mail is queued or none.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/mail/outbox.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::mail {

struct Recipient {
  std::string Email;
  std::string Locale;
};

class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  // Live owners of the workspace, ordered by user id; "ko" for an account without a locale.
  virtual Result<std::vector<Recipient>> WorkspaceOwners(const Context& ctx,
                                                         std::string_view workspaceID) = 0;
};

class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  // Every item or none.
  virtual Status EnqueueAll(const Context& ctx, const std::vector<OutboxItem>& items) = 0;
};

// The template of an entry kind; false for kinds that give no mail ("set_node", "set_approver",
// anything unknown).
std::pair<std::string_view, bool> TrustTemplate(std::string_view kind);

class TrustNotifier final : public api::MailQueue {
 public:
  // A trust mail whose parameters name no contact gets the one `settings` name.
  TrustNotifier(std::shared_ptr<OwnerLookup> owners, std::shared_ptr<Enqueuer> enqueuer,
                Settings settings)
      : owners_(std::move(owners)),
        enqueuer_(std::move(enqueuer)),
        settings_(std::move(settings)) {}

  // "trust notifier: parse entry|lookup owners|marshal params|enqueue: %w". A kind without a
  // mail succeeds before any storage access.
  Status EnqueueTrustEntry(const Context& ctx, std::string_view workspaceID,
                           std::string_view entryJSON) override;
  // One mail as given, key and parameters unexamined; "trust notifier: enqueue mail: %w".
  Status EnqueueMail(const Context& ctx, std::string_view to, std::string_view templateKey,
                     std::string_view locale, std::string_view paramsJSON) override;

 private:
  std::shared_ptr<OwnerLookup> owners_;
  std::shared_ptr<Enqueuer> enqueuer_;
  Settings settings_;
};

std::shared_ptr<TrustNotifier> NewTrustNotifier(std::shared_ptr<OwnerLookup> owners,
                                                std::shared_ptr<Enqueuer> enqueuer,
                                                Settings settings);
// Owners and outbox writes over the store.
std::shared_ptr<TrustNotifier> NewStoreTrustNotifier(const store::Store* store, Settings settings);

// The storage side, for callers that queue mails of their own in one transaction.
std::shared_ptr<OwnerLookup> NewStoreOwners(const store::Store* store);
std::shared_ptr<Enqueuer> NewStoreEnqueuer(const store::Store* store,
                                           std::shared_ptr<OutboxStore> outbox);

}  // namespace brimoth::mail
