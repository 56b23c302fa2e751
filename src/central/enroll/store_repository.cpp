/*
 * Adapts storage's enrollment repository to the interface the enrollment service calls. A factory
 * turns a store handle into one adapter object, and that object builds its storage repository once
 * and keeps it. Each call then goes straight through with its arguments in the same order, and the
 * storage result or error comes back unchanged. No checks, retries or clock reads happen here, so
 * such rules have to live in the service or in storage.
 */
#include "src/central/enroll/store_repository.hpp"

#include "src/central/store/enroll_repository.hpp"

namespace brimoth::enroll {

namespace {

class storeRepository final : public Repository {
 public:
  explicit storeRepository(store::Store st) : repo_(store::NewEnrollRepository(std::move(st))) {}

  // The four text arguments share one type, so swapping two of them here or in the forwarded call
  // would still compile.
  Result<auth::AppendResult> ApproveWithEntry(const Context& ctx, std::string_view id,
                                              std::string_view ws, std::string_view approved_by,
                                              std::string_view entry, Clock* clock,
                                              const store::ApprovalRules& rules) override {
    return repo_.ApproveWithEntry(ctx, id, ws, approved_by, entry, clock, rules);
  }
  // The caller supplies the time to compare against; the adapter reads no clock of its own.
  Status CleanExpired(const Context& ctx, Time now) override {
    return repo_.CleanExpired(ctx, now);
  }
  Result<queries::Enrollment> CreateEnrollment(const Context& ctx, std::string_view id,
                                               std::string_view user_code, BytesView hash,
                                               std::string_view node_rec, std::string_view info,
                                               const std::optional<IPAddr>& client_ip,
                                               Time expires_at, Time created_at) override {
    // The user code comes before the hash and expiry comes before creation time. Both times have
    // the same type, so the compiler would not notice them exchanged.
    return repo_.CreateEnrollment(ctx, id, user_code, hash, node_rec, info, client_ip, expires_at,
                                  created_at);
  }
  Result<queries::Enrollment> DenyEnrollment(const Context& ctx, std::string_view id) override {
    return repo_.DenyEnrollment(ctx, id);
  }
  Result<queries::Enrollment> GetEnrollmentByID(const Context& ctx, std::string_view id) override {
    return repo_.GetEnrollmentByID(ctx, id);
  }
  Result<queries::Enrollment> GetEnrollmentByUserCode(const Context& ctx,
                                                      std::string_view code) override {
    return repo_.GetEnrollmentByUserCode(ctx, code);
  }
  Result<auth::TrustPage> GetTrustEntries(const Context& ctx, std::string_view ws,
                                          std::string_view user_id, std::int64_t from_seq,
                                          std::int32_t limit) override {
    // Sequence start and limit pass through as given, with no clamping or default for zero or
    // negative values.
    return repo_.GetTrustEntries(ctx, ws, user_id, from_seq, limit);
  }
  Result<std::vector<auth::Workspace>> ListWorkspaces(const Context& ctx,
                                                      std::string_view user_id) override {
    return repo_.ListWorkspaces(ctx, user_id);
  }
  Result<std::vector<std::string>> TrustEntriesByWorkspace(const Context& ctx,
                                                           std::string_view ws) override {
    return repo_.TrustEntriesByWorkspace(ctx, ws);
  }
  Status UpdateEnrollmentPoll(const Context& ctx, std::string_view id, Time now) override {
    return repo_.UpdateEnrollmentPoll(ctx, id, now);
  }

 private:
  // Held by value, so it lives exactly as long as the adapter and needs no null check.
  store::EnrollRepository repo_;
};

}  // namespace

// The adapter class is local to this source file, so other code can create one only through this
// function and sees just the interface.
std::shared_ptr<Repository> NewStoreRepository(store::Store store) {
  return std::make_shared<storeRepository>(std::move(store));
}

}  // namespace brimoth::enroll
