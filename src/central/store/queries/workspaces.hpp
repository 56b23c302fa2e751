// The statements of workspaces, membership and the node views of members.
#pragma once

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

class WorkspaceQueries {
 public:
  explicit WorkspaceQueries(DBTX& db) : db_(&db) {}

 protected:
  DBTX* db_;
};

}  // namespace brimoth::queries
