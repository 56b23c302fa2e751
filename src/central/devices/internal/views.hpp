// Internal to src/central/devices: the pending device's record, where each device joined its
// chain, and the replayed views of the chains that the polls read. Not for other folders.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/trust/state.hpp"

namespace brimoth::devices {

// The device that asks to pair; JSON members id, ed25519, name, platform.
struct pendingRec {
  std::string ID;
  std::string Ed25519;
  std::string Name;
  std::string Platform;
};

// The key must be strict unpadded base64url of 32 bytes (its sig error is returned); the name
// is trimmed of Unicode white space and must then hold 1 to 64 code points of valid UTF-8 and
// no character that HiddenControlAt names, a control or one that hides or reorders the text
// around it (ErrInvalidName); the platform must match ^[a-z0-9_-]+$ within 32 bytes
// (ErrInvalidPlatform).
Result<pendingRec> newPendingRec(std::string_view ed25519, std::string_view name,
                                 std::string_view platform);

// How and at which entry a device joined a chain.
struct deviceOrigin {
  std::string via;
  std::int64_t seq = 0;
};

// For every device of the entries: "genesis" and its seq for the root device, else the via and
// seq of its first "add_device". Entries that do not parse are passed over.
std::map<std::string, deviceOrigin> deviceOrigins(const std::vector<std::string>& entries);
// The same for entries that follow those `out` came from: a device already in `out` keeps its
// origin.
void addDeviceOrigins(const std::vector<std::string>& entries,
                      std::map<std::string, deviceOrigin>& out);
// The same for one device alone: only the entries that name it are parsed.
deviceOrigin originOf(const std::vector<std::string>& entries, std::string_view device_id);

// What a replay of one workspace's chain gave: its last entry, the clock reading it ran at, the
// state and the devices' origins.
struct chainView {
  std::int64_t Seq = -1;
  std::string Head;
  Time At{};
  trust::State State;
  std::map<std::string, deviceOrigin> Origins;
};

// What the views of the pairing service may hold at most, in bytes.
inline constexpr std::size_t kDefaultViewCacheBytes = std::size_t{32} << 20;

// The last replay of each workspace, for the polls that follow it: a browser polls every 3 s
// while the chain rarely moves. Bounded in bytes (least recently used first out). A view's
// state shares its records with the kept chain only while the chain cache holds that chain, so
// a view is counted as holding all of them itself, as it does once that chain is dropped.
// Safe on any thread.
class viewCache {
 public:
  explicit viewCache(std::size_t max_bytes = kDefaultViewCacheBytes) : max_bytes_(max_bytes) {}
  // The view of `ws`, unless it was replayed at a clock reading after `now`.
  std::shared_ptr<const chainView> Find(std::string_view ws, Time now) BRIMOTH_EXCLUDES(mu_);
  // Keeps `view` as the workspace's, most recently used, and drops the least recently used
  // while the bound is passed; a view costing more than the whole bound is not kept (nor is the
  // workspace's earlier one).
  void Put(std::string_view ws, std::shared_ptr<const chainView> view) BRIMOTH_EXCLUDES(mu_);
  // What the kept views cost, in bytes.
  std::size_t Bytes() const BRIMOTH_EXCLUDES(mu_);

  // What a kept view is taken to cost in memory: its fields, its state's records, its origins
  // and its slot.
  static std::size_t CostOf(const chainView& v);

 private:
  struct slot {
    std::string ws;
    std::shared_ptr<const chainView> view;
    std::size_t cost = 0;
  };
  const std::size_t max_bytes_;
  mutable Mutex mu_;
  std::list<slot> lru_ BRIMOTH_GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::list<slot>::iterator> index_ BRIMOTH_GUARDED_BY(mu_);
  std::size_t bytes_ BRIMOTH_GUARDED_BY(mu_) = 0;
};

}  // namespace brimoth::devices
