/*
 * Builds the periodic clean-up work and the mailer it sends through. purgeStore and keyexpSource
 * turn repository rows into the types of the cleanup and keyexp packages, so those jobs run
 * without knowing the store. buildCleanupJobs puts both jobs together and returns them twice, as a
 * list to run and as named handles to the same objects.
 */
#include "cmd/brimoth-central/jobs.hpp"

#include "src/central/mail/trust_notify.hpp"

namespace brimoth::central {

Result<std::vector<cleanup::PermanentDeleteCandidate>> purgeStore::ListUsersForPermanentDelete(
    const Context& ctx, Time cutoff) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, repo_.ListUsersForPermanentDelete(ctx, cutoff));
  std::vector<cleanup::PermanentDeleteCandidate> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Filled by position, so the order must follow the fields of PermanentDeleteCandidate. The
    // strings are moved out, as the rows are not read again.
    out.push_back({std::move(r.ID), std::move(r.Email), std::move(r.Locale), r.DeletedAt});
  }
  return out;
}

Status purgeStore::PermanentlyDeleteUser(const Context& ctx, std::string_view userID,
                                         std::string_view email, Time now) {
  Status st = repo_.PermanentlyDeleteUser(ctx, userID, email, now);
  // An account that is already gone is reported in the job's own terms, as ErrAccountGone; other
  // errors and success pass through unchanged.
  if (!st && st.error().Is(auth::ErrNotFound)) return Fail(cleanup::ErrAccountGone);
  return st;
}

Status keyexpSource::EnqueueExpiryMail(const Context& ctx, std::string_view mailID,
                                       std::string_view toEmail, std::string_view locale,
                                       std::string_view paramsJSON, Time createdAt) {
  return repo_.EnqueueExpiryMail(ctx, mailID, toEmail, locale, paramsJSON, createdAt);
}

Result<std::vector<keyexp::ExpiringNodeMailTarget>> keyexpSource::ListExpiringForMail(
    const Context& ctx, Time now, Duration window) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rows, repo_.ListExpiringForMail(ctx, now, window));
  std::vector<keyexp::ExpiringNodeMailTarget> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Positional as well: several neighbouring fields are strings, so a swapped pair would compile
    // unnoticed.
    out.push_back({std::move(r.NodeID), std::move(r.WorkspaceID), std::move(r.NodeName),
                   r.KeyExpiresAt, std::move(r.UserID), std::move(r.UserEmail),
                   std::move(r.UserLocale)});
  }
  return out;
}

std::shared_ptr<cleanup::AccountDeleteJob> newAccountDeleteJob(
    std::shared_ptr<cleanup::PermanentDeleteStore> store, std::shared_ptr<mail::Mailer> mailer,
    mail::Settings settings, std::string from, Logger logger) {
  auto notifier = std::make_shared<cleanup::OutboxMailNotifier>(
      std::move(mailer), std::move(settings), std::move(from));
  return cleanup::NewAccountDeleteJob(std::move(store), std::move(notifier), std::move(logger));
}

std::pair<std::vector<std::shared_ptr<cleanup::Job>>, CleanupJobs> buildCleanupJobs(
    const std::shared_ptr<store::Store>& store, std::shared_ptr<mail::Mailer> mailer,
    mail::Settings settings, std::string from, Logger logger) {
  // Without a store there is nothing to clean: the list is empty and both handles are null.
  if (!store) return {};
  // The settings are copied here because the purge job below moves them away; this order must
  // stay. store.get() passes no ownership, so the caller keeps the store alive while the jobs run.
  auto keyexp = keyexp::NewNotifier(
      std::make_shared<keyexpSource>(store::NodeRepository(store.get())), settings, logger);
  auto keyexpJob =
      std::make_shared<cleanup::JobFunc>([keyexp](const Context& ctx, Time now) -> Status {
        // The value of a successful check is dropped, as a job reports only success or an error.
        auto n = keyexp->CheckAndQueue(ctx, now);
        if (!n) return Fail(n.error());
        return Ok();
      });
  auto purge = newAccountDeleteJob(std::make_shared<purgeStore>(store::NewAuthRepository(*store)),
                                   std::move(mailer), std::move(settings), std::move(from), logger);
  // The list copies the pointers, so the handles can still be moved into CleanupJobs on the next
  // line.
  std::vector<std::shared_ptr<cleanup::Job>> jobs{keyexpJob, purge};
  return {std::move(jobs), CleanupJobs{std::move(keyexp), std::move(purge)}};
}

mail::Settings mailSettings(const config::Config& cfg) {
  return {cfg.MailConsoleURL, cfg.SupportMail};
}

std::shared_ptr<mail::Mailer> newMailer(const config::Config& cfg, Logger logger) {
  // Without a key, or when the Resend mailer cannot be built, the log mailer is used, so a bad
  // mail setting does not fail start-up and the caller gets a mailer either way. Only the second
  // case logs a warning.
  if (!cfg.ResendKey.Empty()) {
    auto resend = mail::NewResendMailer(cfg.ResendKey, cfg.MailFrom, cfg.ResendAPIURL);
    if (resend) return *resend;
    logger.Warn("failed to initialize resend mailer, falling back to log mailer",
                {{"err", resend.error()}});
  }
  return mail::NewLogMailer(std::move(logger));
}

}  // namespace brimoth::central
