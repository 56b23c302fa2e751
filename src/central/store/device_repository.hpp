// Storage of browser device pairing: the pairing requests a signed-in browser without a device
// key files, and the display metadata (last-seen times) of paired devices. Neither decides an
// approval: the trust chain does, and approved_seq only caches the seq of the entry that added
// the device. It carries a whole AuthRepository over the same Store, whose operations the
// pairing service uses as well. Every operation is exactly one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::store {

// The user already has as many open requests as the caller allows.
inline const Error ErrPendingDeviceLimit = Error::New("store: pending device limit reached");
// The insert broke a unique key: the pair code's, or the request id's.
inline const Error ErrPairCodeTaken = Error::New("store: pair code taken");

// A chain of the request's owner moved since the caller read it: it is to read them again.
inline const Error ErrChainMoved = Error::New("store: chain moved");

// The last seq (-1 for an empty chain) of each workspace of a user, by workspace id.
using ChainHeads = std::map<std::string, std::int64_t, std::less<>>;

// One pairing request.
struct PendingDevice {
  std::string ID;
  std::string UserID;
  std::string PairCode;
  std::string DeviceRec;  // JSON document; read back in the database's rendering
  Time ExpiresAt{};
  Time CreatedAt{};  // also the instant at which the user's cap is counted
  std::optional<std::int64_t> ApprovedSeq = std::nullopt;
  std::optional<Time> DeniedAt = std::nullopt;

  bool operator==(const PendingDevice&) const = default;
};

class DeviceRepository : public AuthRepository {
 public:
  explicit DeviceRepository(store::Store store) : AuthRepository(store), store_(std::move(store)) {}

  // Files the request unless the user already has `limit` open ones at its CreatedAt. Gives
  // ErrPendingDeviceLimit or ErrPairCodeTaken bare, so the caller can refuse or retry with
  // another code; nothing is written then.
  Status CreatePendingDevice(const Context& ctx, const PendingDevice& request, int limit) const;
  // Any state, expired or not; no owner check.
  Result<PendingDevice> GetPendingDeviceByID(const Context& ctx, std::string_view id) const;
  Result<PendingDevice> GetPendingDeviceByPairCode(const Context& ctx,
                                                   std::string_view pair_code) const;
  // The user's requests open at `now`: not expired, not denied, approval not cached.
  Result<int> CountActivePendingDevices(const Context& ctx, std::string_view user_id,
                                        Time now) const;
  // Only a request neither denied nor approved; ErrNotFound otherwise. Expiry is not looked at.
  // The denial stands on the caller's reading of the owner's chains, `seen`, in which it found
  // the device absent: while it is made, no append to those workspaces can commit, and when one
  // has committed since that reading (the owner's heads are not `seen`), ErrChainMoved and
  // nothing is written.
  Result<PendingDevice> DenyPendingDevice(const Context& ctx, std::string_view id, Time at,
                                          const ChainHeads& seen) const;
  // Caches the seq once; a later call, or an id without a row, changes nothing.
  Status MarkPendingDeviceApproved(const Context& ctx, std::string_view id, std::int64_t seq) const;
  // Deletes every request whose expiry lies before `now`, in any state.
  Status CleanExpiredPendingDevices(const Context& ctx, Time now) const;
  // Device id to last-seen time, for the workspace's devices that have one.
  Result<std::map<std::string, Time>> DeviceLastSeen(const Context& ctx,
                                                     std::string_view workspace_id) const;
  // Records the device as seen at `at`. A device bound to another workspace is left unchanged.
  Status TouchDevice(const Context& ctx, std::string_view device_id, std::string_view workspace_id,
                     std::string_view user_id, Time at) const;

 private:
  template <class Lookup>
  Result<PendingDevice> getPending(const Context& ctx, Lookup lookup) const;

  store::Store store_;
};

inline DeviceRepository NewDeviceRepository(store::Store store) {
  return DeviceRepository(std::move(store));
}

}  // namespace brimoth::store
