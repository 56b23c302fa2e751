// The statements of releases, the update pause and workspace suspension.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class ReleaseQueries {
 public:
  explicit ReleaseQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
