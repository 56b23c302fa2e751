// The CLI sign-in service's storage port over storage's CLIRepository.
#pragma once

#include <memory>

#include "src/central/cliauth/service.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::cliauth {

std::shared_ptr<Repository> NewStoreRepository(store::Store store);

}  // namespace brimoth::cliauth
