// The locked, validated trust append for a repository whose own decision commits together with
// the entry: the steps run inside the append's transaction, on the chain the append extends.
#pragma once

#include <functional>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/store.hpp"
#include "src/trust/state.hpp"

namespace brimoth::store::internal {

struct AppendDecision {
  // Runs first and takes the transaction's locks, the workspace row's among them.
  std::function<Status(queries::Queries&)> lock;
  // Judges the chain at the stored head, before the entry; a failure refuses the append.
  std::function<Status(const trust::State& head)> admit;
  // Writes the decision's rows once the entry is stored, given the chain with the entry; a
  // failure undoes the whole transaction.
  std::function<Status(queries::Queries&, const trust::State& after)> commit;
};

// Appends a non-genesis entry to workspace `ws` as AppendTrustEntry does (the same checks,
// limits and kept chain), with the decision's steps in its transaction. A decision is taken
// once: an entry already stored is refused as "trust_sequence", as any entry that does not
// extend the head. Errors come back unmapped: the steps' own as they returned them.
Result<auth::AppendResult> AppendDecided(const Store& store, const Context& ctx,
                                         std::string_view ws, std::string_view entry, Clock* clock,
                                         const AppendDecision& decision);

}  // namespace brimoth::store::internal
