// The pairing service's view of the identity service.
#pragma once

#include <memory>

#include "src/central/auth/auth.hpp"
#include "src/central/devices/devices.hpp"

namespace brimoth::central {

std::shared_ptr<devices::Authenticator> devicesAuthenticator(std::shared_ptr<auth::Auth> identity);

}  // namespace brimoth::central
