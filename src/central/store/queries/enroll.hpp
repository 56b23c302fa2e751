// The statements of node enrollment requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/bytes.hpp"
#include "src/base/ip.hpp"
#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A row of enrollments. node_rec and info are jsonb: they read back in the database's rendering.
struct Enrollment {
  std::string ID;
  std::string UserCode;
  Bytes PollSecretHash;
  db::Json NodeRec;
  db::Json Info;
  std::optional<IPAddr> ClientIp;
  std::string Status;
  db::NullText WorkspaceID;
  db::NullText ApprovedBy;
  db::Timestamp ExpiresAt;
  db::Timestamp LastPollAt;
  db::Timestamp CreatedAt;

  bool operator==(const Enrollment&) const = default;
};

struct CreateEnrollmentParams {
  std::string ID;
  std::string UserCode;
  Bytes PollSecretHash;
  db::Json NodeRec;
  db::Json Info;
  std::optional<IPAddr> ClientIp;
  db::Timestamp ExpiresAt;
  db::Timestamp CreatedAt;
};

// The enrollment statements over one DBTX. Status changes are guarded updates that return the
// row: db::ErrNoRows means the enrollment was not pending (or does not exist).
class EnrollQueries {
 public:
  explicit EnrollQueries(DBTX& db) : db_(&db) {}

  Result<Enrollment> CreateEnrollment(const Context& ctx, const CreateEnrollmentParams& arg);
  Result<Enrollment> GetEnrollmentByID(const Context& ctx, std::string_view id);
  Result<Enrollment> GetEnrollmentByUserCode(const Context& ctx, std::string_view user_code);
  Result<Enrollment> ApproveEnrollment(const Context& ctx, std::string_view id,
                                       const db::NullText& workspace_id,
                                       const db::NullText& approved_by);
  Result<Enrollment> DenyEnrollment(const Context& ctx, std::string_view id);
  // Locks the workspace row for one of its members; its node limit.
  Result<std::int32_t> LockWorkspaceNodeLimit(const Context& ctx, std::string_view workspace_id,
                                              std::string_view user_id);
  Status UpdateEnrollmentPoll(const Context& ctx, std::string_view id, db::Timestamp at);
  // Enrollments expired before `before`, but an approved one only when it expired before
  // `approved_before`.
  Status DeleteExpiredEnrollments(const Context& ctx, db::Timestamp before,
                                  db::Timestamp approved_before);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
