// The identity service's web-session check as the other services use it, one port for all of
// them; cmd/brimoth-central adapts the identity service to it.
#pragma once

#include "src/central/api/flow.hpp"
#include "src/central/auth/records.hpp"

namespace brimoth::auth {

// Authenticate(request, writer): the signed-in user (ID and Email only), or an error when the
// request carries no valid web session.
using WebAuthenticator = api::flow::SessionAuthenticator<User>;

}  // namespace brimoth::auth
