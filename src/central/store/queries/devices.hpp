// The statements of browser pairing requests and device display metadata.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/central/store/queries/kinds.hpp"

namespace brimoth::queries {

// A row of pending_devices. device_rec is jsonb: it reads back in the database's rendering.
struct PendingDevice {
  std::string ID;
  std::string UserID;
  std::string PairCode;
  db::Json DeviceRec;
  db::Timestamp ExpiresAt;
  db::NullInt64 ApprovedSeq;
  db::Timestamp DeniedAt;
  db::Timestamp CreatedAt;

  bool operator==(const PendingDevice&) const = default;
};

struct CreatePendingDeviceParams {
  std::string ID;
  std::string UserID;
  std::string PairCode;
  db::Json DeviceRec;
  db::Timestamp ExpiresAt;
  db::Timestamp CreatedAt;
};

struct ListDeviceLastSeenRow {
  std::string DeviceID;
  db::Timestamp LastSeenAt;

  bool operator==(const ListDeviceLastSeenRow&) const = default;
};

struct OwnerChainHeadsRow {
  std::string WorkspaceID;
  std::int64_t Seq = -1;
};

struct TouchDeviceMetaParams {
  std::string DeviceID;
  std::string WorkspaceID;
  std::string UserID;
  db::Timestamp LastSeenAt;
  db::NullText UserAgent;
};

// The pairing statements over one DBTX.
class DeviceQueries {
 public:
  explicit DeviceQueries(DBTX& db) : db_(&db) {}

  // Serialises the filings of one user until the transaction ends.
  Status LockUserPendingDevices(const Context& ctx, std::string_view user_id);
  // The user's requests still open at `at`: not expired, not denied, approval not cached.
  Result<std::int64_t> CountActivePendingDevices(const Context& ctx, std::string_view user_id,
                                                 db::Timestamp at);
  Status CreatePendingDevice(const Context& ctx, const CreatePendingDeviceParams& arg);
  Result<PendingDevice> GetPendingDeviceByID(const Context& ctx, std::string_view id);
  Result<PendingDevice> GetPendingDeviceByPairCode(const Context& ctx, std::string_view pair_code);
  // Only while neither denied nor approved; db::ErrNoRows otherwise.
  Result<PendingDevice> DenyPendingDevice(const Context& ctx, std::string_view id,
                                          db::Timestamp at);
  // Until the transaction ends, no append to a workspace of request `id`'s owner can commit.
  Status ShareLockOwnerWorkspaces(const Context& ctx, std::string_view id);
  // The last stored seq (-1 for none) of each workspace of request `id`'s owner.
  Result<std::vector<OwnerChainHeadsRow>> OwnerChainHeads(const Context& ctx, std::string_view id);
  // Only while no approval is cached; otherwise changes nothing.
  Status MarkPendingDeviceApproved(const Context& ctx, std::string_view id, std::int64_t seq);
  Status DeleteExpiredPendingDevices(const Context& ctx, db::Timestamp before);

  Result<std::vector<ListDeviceLastSeenRow>> ListDeviceLastSeen(const Context& ctx,
                                                                std::string_view workspace_id);
  // Inserts the device's row, or refreshes it when it belongs to the same workspace.
  Status TouchDeviceMeta(const Context& ctx, const TouchDeviceMetaParams& arg);

 private:
  DBTX* db_;
};

}  // namespace brimoth::queries
