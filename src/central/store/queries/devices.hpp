// The statements of pairing requests and device metadata.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class DeviceQueries {
 public:
  explicit DeviceQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
