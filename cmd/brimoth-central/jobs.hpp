// The executable's side of the background jobs: storage adapters for the key-expiry warnings,
// the account purge and the suspended-workspace watcher, the clean-up job list, the mail
// back-end and the trust mail queue handed to the identity service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/log.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/cleanup/cleanup.hpp"
#include "src/central/config/config.hpp"
#include "src/central/keyexp/keyexp.hpp"
#include "src/central/mail/mailer.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/node_repository.hpp"
#include "src/central/store/release_repository.hpp"
#include "src/central/store/store.hpp"
#include "src/central/suspend/suspend.hpp"

namespace brimoth::central {

// The two jobs inside the clean-up worker's job, kept by the server; absent without a store.
struct CleanupJobs {
  std::shared_ptr<keyexp::Notifier> KeyExpNotifier;
  std::shared_ptr<cleanup::AccountDeleteJob> AccountDeleteJob;
};

// The purge's storage over the identity repository.
class purgeStore final : public cleanup::PermanentDeleteStore {
 public:
  explicit purgeStore(store::AuthRepository repo) : repo_(std::move(repo)) {}
  Result<std::vector<cleanup::PermanentDeleteCandidate>> ListUsersForPermanentDelete(
      const Context& ctx, Time cutoff) override;
  Status PermanentlyDeleteUser(const Context& ctx, std::string_view userID, std::string_view email,
                               Time now) override;

 private:
  store::AuthRepository repo_;
};

// The key-expiry warnings' storage over the node repository.
class keyexpSource final : public keyexp::NodeSource {
 public:
  explicit keyexpSource(store::NodeRepository repo) : repo_(repo) {}
  Status EnqueueExpiryMail(const Context& ctx, std::string_view mailID, std::string_view toEmail,
                           std::string_view locale, std::string_view paramsJSON,
                           Time createdAt) override;
  Result<std::vector<keyexp::ExpiringNodeMailTarget>> ListExpiringForMail(const Context& ctx,
                                                                          Time now,
                                                                          Duration window) override;

 private:
  store::NodeRepository repo_;
};

// The watcher's storage over the workspace administration repository.
class suspendSource final : public suspend::Source {
 public:
  explicit suspendSource(store::WorkspaceAdminRepository repo) : repo_(repo) {}
  Result<std::vector<std::string>> SuspendedWorkspaces(const Context& ctx) override {
    return repo_.SuspendedWorkspaces(ctx);
  }

 private:
  store::WorkspaceAdminRepository repo_;
};

// The clean-up worker's jobs: the key-expiry check, then the account purge, whose notice goes
// straight through `mailer` from `from` (empty: the built-in sender). Both mails take their link
// and contact from `settings`. Without a store: none.
std::pair<std::vector<std::shared_ptr<cleanup::Job>>, CleanupJobs> buildCleanupJobs(
    const std::shared_ptr<store::Store>& store, std::shared_ptr<mail::Mailer> mailer,
    mail::Settings settings, std::string from, Logger logger);

// The purge job over a given storage port (the server's is purgeStore).
std::shared_ptr<cleanup::AccountDeleteJob> newAccountDeleteJob(
    std::shared_ptr<cleanup::PermanentDeleteStore> store, std::shared_ptr<mail::Mailer> mailer,
    mail::Settings settings, std::string from, Logger logger);

// The configured link base and contact of every mail.
mail::Settings mailSettings(const config::Config& cfg);

// The mail API back-end when a key is configured (the log back-end, with a warning, if that
// cannot be built), else the log back-end.
std::shared_ptr<mail::Mailer> newMailer(const config::Config& cfg, Logger logger);

}  // namespace brimoth::central
