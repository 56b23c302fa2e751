// The insert of a node row inside a transaction of any repository.
#pragma once

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/node_repository.hpp"
#include "src/central/store/queries/queries.hpp"

namespace brimoth::store::internal {

// Inserts `node` as NodeRepository::Create describes it; a node id that has a row fails.
Status InsertNodeRow(queries::Queries& q, const Context& ctx, const Node& node);

}  // namespace brimoth::store::internal
