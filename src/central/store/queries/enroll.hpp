// The statements of enrollment requests.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class EnrollQueries {
 public:
  explicit EnrollQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
