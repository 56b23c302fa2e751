/*
 * Adapts the identity service and the mail outbox to the interfaces that CLI sign-in and
 * enrollment take. Sign-in and enrollment requests both go through authAdapter to the same
 * auth::Auth, while the CLI's mails are copied field by field into outbox items with status
 * queued. Each adapter shares ownership of what it wraps.
 */
#include "cmd/brimoth-central/cli_wiring.hpp"

namespace brimoth::central {

namespace {

// The identity service's session check, with its repository for the CLI service; enrollment
// sees only the check (auth::WebAuthenticator).
class authAdapter final : public cliauth::WebAuthenticator {
 public:
  explicit authAdapter(std::shared_ptr<auth::Auth> identity) : identity_(std::move(identity)) {}
  Result<auth::User> Authenticate(net::Request& r, net::ResponseWriter& w) override {
    return identity_->Authenticate(r, w);
  }
  // Dereferences what Repo() returns, so the identity service must have its repository by the
  // first call.
  auth::Repository& Repo() override { return *identity_->Repo(); }

 private:
  std::shared_ptr<auth::Auth> identity_;
};

class outboxAdapter final : public cliauth::Outbox {
 public:
  explicit outboxAdapter(std::shared_ptr<mail::OutboxStore> outbox) : outbox_(std::move(outbox)) {}
  Status Enqueue(const Context& ctx, const cliauth::OutboxMail& m) override {
    mail::OutboxItem item;
    // An id the caller set is kept; only an empty one is replaced.
    item.ID = m.ID.empty() ? mail::NewOutboxID() : m.ID;
    item.ToEmail = m.ToEmail;
    item.Template = m.Template;
    item.Locale = m.Locale;
    item.Params = m.Params;
    item.Status = std::string(mail::kStatusQueued);
    item.CreatedAt = m.CreatedAt;
    return outbox_->Enqueue(ctx, nullptr, item);
  }

 private:
  std::shared_ptr<mail::OutboxStore> outbox_;
};

}  // namespace

std::shared_ptr<cliauth::WebAuthenticator> cliAuthenticator(std::shared_ptr<auth::Auth> identity) {
  // A missing service gives a null port instead of an adapter whose first call would dereference
  // null.
  if (!identity) return nullptr;
  return std::make_shared<authAdapter>(std::move(identity));
}

std::shared_ptr<enroll::WebAuthenticator> enrollAuthenticator(
    std::shared_ptr<auth::Auth> identity) {
  if (!identity) return nullptr;
  return std::make_shared<authAdapter>(std::move(identity));
}

std::shared_ptr<cliauth::Outbox> cliOutbox(std::shared_ptr<mail::OutboxStore> outbox) {
  if (!outbox) return nullptr;
  return std::make_shared<outboxAdapter>(std::move(outbox));
}

}  // namespace brimoth::central
