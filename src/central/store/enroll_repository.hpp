// Storage of node enrollment: the requests a node agent opens and a user approves or denies,
// and the whole-chain read the enrollment service replays. It carries a whole AuthRepository
// over the same Store, so the enrollment service reaches accounts, workspaces and trust entries
// through it as well. Every operation is exactly one transaction; a missing row, or a row that
// is no longer pending, is ErrNotFound. An approval commits its chain entry, the request's new
// status and the node row together, or none of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/node_repository.hpp"
#include "src/central/store/queries/enroll.hpp"
#include "src/central/store/store.hpp"
#include "src/trust/state.hpp"

namespace brimoth::store {

// The approved node's id already has a node row (in this workspace or another, removed or not).
inline const Error ErrNodeExists = Error::New("store: node already recorded");

// What the approving service judges inside the approval's transaction, on the chain its entry
// extends.
struct ApprovalRules {
  // The chain at the stored head, before the entry, and the workspace's node limit; a failure
  // refuses the approval and is returned as it came.
  std::function<Status(const trust::State& head, int node_limit)> admit;
  // The node row, from the chain with the entry applied; a failure is returned as it came.
  std::function<Result<Node>(const trust::State& after)> node;
};

class EnrollRepository : public AuthRepository {
 public:
  explicit EnrollRepository(store::Store store) : AuthRepository(store), store_(std::move(store)) {}

  // Inserts a pending enrollment. node_rec and info must be JSON documents; a zero creation
  // time is sent as NULL, which the table refuses.
  Result<queries::Enrollment> CreateEnrollment(const Context& ctx, std::string_view id,
                                               std::string_view user_code,
                                               BytesView poll_secret_hash,
                                               std::string_view node_rec, std::string_view info,
                                               const std::optional<IPAddr>& client_ip,
                                               Time expires_at, Time created_at) const;
  // Any status, expired or not: the caller judges the row.
  Result<queries::Enrollment> GetEnrollmentByID(const Context& ctx, std::string_view id) const;
  Result<queries::Enrollment> GetEnrollmentByUserCode(const Context& ctx,
                                                      std::string_view user_code) const;
  Status UpdateEnrollmentPoll(const Context& ctx, std::string_view id, Time at) const;
  // Only a pending enrollment; its expiry is the caller's test. Empty texts are stored as NULL.
  Result<queries::Enrollment> ApproveEnrollment(const Context& ctx, std::string_view id,
                                                std::string_view workspace_id,
                                                std::string_view approved_by) const;
  // Approves a pending enrollment with its chain entry, in one transaction: the account of
  // `approved_by` is share-locked while live (auth::ErrUnauthenticated when it is not, so that
  // the approval and the account's deletion order whole), the workspace row is locked for it as
  // a member (auth::ErrNotFound when not one), the enrollment is marked approved while still
  // pending (ErrNotFound otherwise), `admit` judges the chain at the stored head, the entry is
  // appended as AppendTrustEntry appends it (its trust refusals, limits and kept chain) except
  // that an entry already stored is refused as "trust_sequence", and the node row is written
  // (ErrNodeExists when its id has one). Any failure stores nothing.
  Result<auth::AppendResult> ApproveWithEntry(const Context& ctx, std::string_view id,
                                              std::string_view workspace_id,
                                              std::string_view approved_by, std::string_view entry,
                                              Clock* clock, const ApprovalRules& rules) const;
  Result<queries::Enrollment> DenyEnrollment(const Context& ctx, std::string_view id) const;
  // Deletes every enrollment whose expiry lies before `now`, an approved one only once it lies
  // kCollectAfterExpiry before it.
  Status CleanExpired(const Context& ctx, Time now) const;
  // The whole chain of the workspace in seq order, as the database renders each entry; no
  // membership check.
  Result<std::vector<std::string>> TrustEntriesByWorkspace(const Context& ctx,
                                                           std::string_view workspace_id) const;

 private:
  store::Store store_;
};

inline EnrollRepository NewEnrollRepository(store::Store store) {
  return EnrollRepository(std::move(store));
}

}  // namespace brimoth::store
