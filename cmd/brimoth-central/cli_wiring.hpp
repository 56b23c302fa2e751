// The CLI sign-in service's ports over the server's components: the identity service as its web
// authenticator, the mail outbox as its mail queue.
#pragma once

#include <memory>

#include "src/central/auth/auth.hpp"
#include "src/central/cliauth/service.hpp"
#include "src/central/mail/outbox.hpp"

namespace brimoth::central {

std::shared_ptr<cliauth::WebAuthenticator> cliAuthenticator(std::shared_ptr<auth::Auth> identity);
// Each mail gets its id from mail::NewOutboxID and goes in without a transaction of the caller.
std::shared_ptr<cliauth::Outbox> cliOutbox(std::shared_ptr<mail::OutboxStore> outbox);

}  // namespace brimoth::central
