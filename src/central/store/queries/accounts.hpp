// The statements of accounts, identities, sessions, deletion, recovery and purge.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class AccountQueries {
 public:
  explicit AccountQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
