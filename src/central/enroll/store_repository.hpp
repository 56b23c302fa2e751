// The enrollment service's port over storage's EnrollRepository.
#pragma once

#include <memory>

#include "src/central/enroll/service.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::enroll {

std::shared_ptr<Repository> NewStoreRepository(store::Store store);

}  // namespace brimoth::enroll
