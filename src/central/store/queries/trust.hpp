// The statements of trust entries and the workspace row lock of an append.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class TrustQueries {
 public:
  explicit TrustQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
