// The approval flows' ports over the server's components: the identity service as the web
// authenticator of the CLI sign-in and enrollment services, the mail outbox as the CLI
// service's mail queue.
#pragma once

#include <memory>

#include "src/central/auth/auth.hpp"
#include "src/central/cliauth/service.hpp"
#include "src/central/enroll/service.hpp"
#include "src/central/mail/outbox.hpp"

namespace brimoth::central {

std::shared_ptr<cliauth::WebAuthenticator> cliAuthenticator(std::shared_ptr<auth::Auth> identity);
std::shared_ptr<enroll::WebAuthenticator> enrollAuthenticator(std::shared_ptr<auth::Auth> identity);
// Each mail gets its id from mail::NewOutboxID and goes in without a transaction of the caller.
std::shared_ptr<cliauth::Outbox> cliOutbox(std::shared_ptr<mail::OutboxStore> outbox);

}  // namespace brimoth::central
