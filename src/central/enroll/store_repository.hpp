// The enrollment service's ports over storage's EnrollRepository and NodeRepository.
#pragma once

#include <memory>

#include "src/central/enroll/service.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::enroll {

std::shared_ptr<Repository> NewStoreRepository(store::Store store);
// `store` must outlive the repository.
std::shared_ptr<NodeRepository> NewStoreNodeRepository(const store::Store* store);

}  // namespace brimoth::enroll
