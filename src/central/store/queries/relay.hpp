// The statements of relay tickets, relay usage and node status.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class RelayQueries {
 public:
  explicit RelayQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
