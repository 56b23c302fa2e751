// The server's bounds on what clients hold (internal to src/net): open connections per client
// address (an IPv6 client by its /64) and in all, and request body bytes per address and in
// all. A connection takes its place at the accept and gives it back when its socket closes (a
// handed-over socket takes it along, see Slot); body bytes are held from their read until the
// request's handler is done. A trusted proxy's connections and bytes count in the totals only.
// Refusals of the body budgets are recorded for the operator at most once a second.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/internal/upgraded_conn.hpp"

namespace brimoth::net::detail {

// What one client address holds: open connections (handed-over sockets until they have
// authenticated) and request body bytes.
struct AddressUse {
  std::size_t connections = 0;
  std::size_t body_bytes = 0;
};
// An entry of the per-address table. Entries stay put while the table grows, and one is erased
// only once it holds nothing, so whoever holds a part of it may keep a pointer to it.
using AddressEntry = std::pair<const std::string, AddressUse>;

class Bounds {
 public:
  // At most `max_per_address` connections of one address; `max_body_bytes` body bytes in all,
  // an eighth of them for one address. The bound on connections in all is set at Start.
  Bounds(std::size_t max_per_address, std::size_t max_body_bytes, Logger logger)
      : max_per_address_(max_per_address),
        max_body_bytes_(max_body_bytes),
        max_body_bytes_per_address_(max_body_bytes / 8),
        logger_(std::move(logger)) {}

  void SetMaxConnections(std::size_t n) BRIMOTH_EXCLUDES(mu_);

  // A place for one more connection, or false past either bound. A connection of a trusted
  // proxy (`key` null) counts in the total only; any other sets `entry` to its address's.
  bool Admit(const std::string* key, AddressEntry*& entry) BRIMOTH_EXCLUDES(mu_);
  // Gives back one connection's place in the total (with `total`) and in its address's bound
  // (with `entry`).
  void Release(AddressEntry* entry, bool total) BRIMOTH_EXCLUDES(mu_);

  // Room for `n` more body bytes of a request from `entry`'s address (null: a trusted proxy),
  // taken when there (null is returned), or the name of the budget it would pass.
  const char* HoldBody(AddressEntry* entry, std::size_t n) BRIMOTH_EXCLUDES(mu_);
  void ReleaseBody(AddressEntry* entry, std::size_t n) BRIMOTH_EXCLUDES(mu_);

  // Requests the body budgets refused, for the operator: at most one record a second, which
  // counts every refusal since the one before and names the address refused most (and its
  // budget). A refusal inside the second is recorded at its end, on a timer of `exec`, which
  // holds `self`.
  static void BodyRefused(const std::shared_ptr<Bounds>& self, std::string_view address,
                          std::string_view budget, const boost::asio::any_io_executor& exec);

 private:
  // The body budgets' refusals since the last record of them.
  struct RefusalTally {
    struct Of {
      std::string address;
      std::string budget;
      std::size_t n = 0;
    };
    static constexpr std::size_t kAddresses = 64;  // named ones; the rest count in `count` only
    std::size_t count = 0;
    std::vector<Of> by;
    void Add(std::string_view address, std::string_view budget);
  };
  static constexpr std::chrono::seconds kRefusalInterval{1};

  void FlushRefusals() BRIMOTH_EXCLUDES(refusal_mu_);
  void EraseIfUnused(AddressEntry* entry) BRIMOTH_REQUIRES(mu_);

  const std::size_t max_per_address_;
  const std::size_t max_body_bytes_;
  const std::size_t max_body_bytes_per_address_;
  const Logger logger_;

  Mutex mu_;
  std::unordered_map<std::string, AddressUse> per_address_ BRIMOTH_GUARDED_BY(mu_);
  std::size_t open_ BRIMOTH_GUARDED_BY(mu_) = 0;
  std::size_t body_bytes_ BRIMOTH_GUARDED_BY(mu_) = 0;
  std::size_t max_connections_ BRIMOTH_GUARDED_BY(mu_) = 0;

  Mutex refusal_mu_;
  RefusalTally refusals_ BRIMOTH_GUARDED_BY(refusal_mu_);
  std::chrono::steady_clock::time_point refusal_logged_ BRIMOTH_GUARDED_BY(refusal_mu_){};
  bool refusal_flush_armed_ BRIMOTH_GUARDED_BY(refusal_mu_) = false;
};

// A connection's place in the connection bounds, given back when the connection ends; a
// handed-over socket takes it along.
class Slot final : public ConnPlace {
 public:
  Slot(std::shared_ptr<Bounds> bounds, AddressEntry* entry)
      : bounds_(std::move(bounds)), entry_(entry) {}
  Slot(Slot&& o) noexcept
      : bounds_(std::move(o.bounds_)), entry_(std::exchange(o.entry_, nullptr)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() override {
    if (bounds_) bounds_->Release(entry_, true);
  }

  void LeaveAddressBound() override {
    if (bounds_ && entry_ != nullptr) bounds_->Release(std::exchange(entry_, nullptr), false);
  }
  // The address whose budgets this connection's requests count in; null for a trusted proxy.
  AddressEntry* Entry() const { return entry_; }

 private:
  std::shared_ptr<Bounds> bounds_;
  AddressEntry* entry_;
};

}  // namespace brimoth::net::detail
