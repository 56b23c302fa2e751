// One workspace's trust chain in memory: built with New, fed the stored entries in sequence
// order with Apply, read with Snapshot or asked CheckDangerous. A chain may be kept between
// decisions and fed only the entries stored since (storage keeps them at their head).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/task_pool.hpp"
#include "src/trust/code.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/state.hpp"

namespace brimoth::trust {

// The names of the dangerous operations: a device in its cooldown may not sign them, and a
// forked chain accepts none of them.
inline constexpr std::string_view DangerousOps[] = {
    "add_device",   "revoke_device",       "rotate_recovery",     "remove_node",
    "replace_node", "disable_node_expiry", "shorten_node_expiry", "set_approver",
};

// How old the view of a chain behind an off-chain dangerous request may be.
inline constexpr std::chrono::seconds kRestrictedWindow{600};
// How far in the clock's future an entry's ts may lie.
inline constexpr std::chrono::seconds kMaxClockSkew{120};

class Chain {
 public:
  Chain(Chain&&) noexcept;
  Chain& operator=(Chain&&) noexcept;
  ~Chain();

  // Offers one entry (its JSON text). The next valid entry becomes the new head; the same
  // entry again at an applied position changes nothing and succeeds; a different, valid entry
  // at an applied position marks the chain forked and is refused with "trust_fork", as is a
  // dangerous entry on a forked chain. Every other refusal is the rule's code, and a refused
  // entry changes nothing. Safe to call from several threads.
  Status Apply(std::string_view raw);

  // Offers `entries` in order with exactly the answers of Apply called on each in turn: the
  // first refusal ends the replay and is returned, but with `pass_forks` a "trust_fork" is
  // passed over (the chain has recorded it) and the replay goes on. With a pool of more than
  // one thread, the entries are parsed and their signatures checked on its threads ahead of
  // the rules, each with the key the rules will most likely pick; the rules still run in
  // order on the calling thread and take a verdict only when they pick that same key, so the
  // answers and the order of refusals are those of the one-thread replay. The chain is held
  // for the whole replay. Null `pool` (or a pool of one thread) replays on the caller alone.
  Status Replay(std::span<const std::string_view> entries, TaskPool* pool, bool pass_forks);
  Status Replay(std::span<const std::string> entries, TaskPool* pool, bool pass_forks);

  // The current state, safe to keep and read without the chain: nothing the chain does later
  // changes it. It shares every record with the chain, so taking one costs a few fields and
  // each entry applied after it copies only what it changes (about log2 of the devices or
  // nodes in small tree nodes, and the changed record).
  State Snapshot() const;

  // Whether the device may carry out a dangerous request signed outside the chain, on a view
  // of the chain read at `at`: "trust_fork", "trust_restricted", "trust_inactive_device" or
  // "trust_cooldown", in that order of precedence.
  Status CheckDangerous(std::string_view device_id, Time at) const;

  // About how many bytes of memory the chain holds (its state, records and entry texts).
  std::size_t Footprint() const;

 private:
  struct Impl;
  explicit Chain(std::unique_ptr<Impl> impl);
  Status ReplayEach(std::size_t n, const std::function<std::string_view(std::size_t)>& entry,
                    TaskPool* pool, bool pass_forks);
  friend Result<Chain> New(std::string_view ws, Clock* clock, SignatureCache* cache);
  std::unique_ptr<Impl> impl_;
};

// An empty chain of workspace `ws`; "trust_state" without a workspace id or a clock. The clock
// must outlive the chain. Successful signature checks are remembered in `cache` (none when
// null); the overload without it uses DefaultSignatureCache().
Result<Chain> New(std::string_view ws, Clock* clock, SignatureCache* cache);
Result<Chain> New(std::string_view ws, Clock* clock);

}  // namespace brimoth::trust
