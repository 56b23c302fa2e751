// Staged-update notices: the current node-agent release, a queue of nodes waiting for an
// "update_available" notice, the nodes already told, and the rollout rule that decides which
// nodes a release reaches as it ages (security releases reach every node at once). One mutex
// guards all of it and is never held while a notice is sent.
//
// The queue and the Sender are the delivery half of the rollout, ready for when nodes are told
// over their control connection. Production wires no Sender (start-up passes none) and nothing
// calls Enqueue yet, so there the Notifier only holds the release the announcer loaded and its
// Tick sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/wire/control.hpp"

namespace brimoth::notify {

struct Release {
  std::string Version;
  Time PublishedAt{};
  bool Paused = false;
  bool Security = false;

  bool operator==(const Release&) const = default;
};

// Delivers the notice to the node; an error puts the node back in the queue.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status SendNodeNotice(const Context& ctx, std::string_view nodeID) = 0;
};

// The share of nodes a release published at `publishedAt` reaches at `now`: 0 before
// publication, 10 in its first 24 h, 50 until 72 h, then 100.
int RatioAt(Time now, Time publishedAt);

// The node's bucket: the first 8 bytes of SHA-256(id) as a big-endian number, modulo 100.
std::uint64_t ByteHash(std::string_view nodeID);
// Whether a node is inside a rollout of `percent`.
bool InRatio(std::string_view nodeID, int percent);

// Whether the release reaches the node at `now`: never when absent, paused or not yet published.
bool DecideNode(const std::optional<Release>& release, Time now, std::string_view nodeID);

inline constexpr int kDefaultBatchSize = 8;

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}

  // Ignores an empty id and a node already told; an id already waiting is queued again.
  void Enqueue(std::string_view nodeID);
  // Replaces the release and forgets who was told; the queue stays.
  void SetRelease(std::optional<Release> release);
  std::optional<Release> CurrentRelease();
  // Nothing without a release.
  void SetPaused(bool paused);
  bool Paused();

  // Hands out at most one batch of notices, decided at `now`; gives how many were sent.
  int Tick(const Context& ctx, Time now);

  static wire::NoticeMessage NoticeFor();

  int BatchSize = kDefaultBatchSize;  // 0 or less counts as 8

 private:
  void markSent(const std::string& id);
  void requeue(std::string id);

  Mutex mu_;
  // Shared with a batch in flight, so a pause set meanwhile reaches the batch's decisions.
  // The pointee too: a batch in flight reads its flags under mu_.
  std::shared_ptr<Release> release_ BRIMOTH_GUARDED_BY(mu_);
  std::shared_ptr<Sender> sender_ BRIMOTH_GUARDED_BY(mu_);
  std::deque<std::string> queue_ BRIMOTH_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> sent_ BRIMOTH_GUARDED_BY(mu_);
};

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<Sender> sender);

}  // namespace brimoth::notify
