// The statements of node records.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class NodeQueries {
 public:
  explicit NodeQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
