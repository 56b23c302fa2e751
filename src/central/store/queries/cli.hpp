// The statements of CLI sign-in requests and CLI tokens.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class CLIQueries {
 public:
  explicit CLIQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
