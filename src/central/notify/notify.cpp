/*
 * Decides by a release's age and a hash of the node id whom the release reaches, and hands queued
 * ids to a sender in batches. Tick takes a batch out of the queue under the mutex, then decides
 * and sends with it free, retaking it briefly to read flags, requeue or mark. A failed or
 * cancelled id returns to the end of the queue; one the release does not reach is dropped.
 */
#include "src/central/notify/notify.hpp"

#include <algorithm>
#include <vector>

#include "src/base/crypto.hpp"

namespace brimoth::notify {

int RatioAt(Time now, Time publishedAt) {
  Duration age = now - publishedAt;
  if (age < Duration::zero()) return 0;
  if (age < std::chrono::hours(24)) return 10;
  if (age < std::chrono::hours(72)) return 50;
  return 100;
}

std::uint64_t ByteHash(std::string_view nodeID) {
  crypto::Digest d = crypto::Sha256(nodeID);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v % 100;
}

// Buckets run from 0 to 99 and depend on the id alone, so a node reached at 10 percent stays
// reached at 50 and 100: bucket 46 is out at 10 and in at 50. A negative percent is clamped first,
// since the cast would turn it into a huge number.
bool InRatio(std::string_view nodeID, int percent) {
  return ByteHash(nodeID) < static_cast<std::uint64_t>(std::max(percent, 0));
}

bool DecideNode(const std::optional<Release>& release, Time now, std::string_view nodeID) {
  if (!release || release->Paused) return false;
  int r = RatioAt(now, release->PublishedAt);
  // Must come before the security override, which would raise an unpublished release from 0 to
  // 100.
  if (r == 0) return false;
  return InRatio(nodeID, release->Security ? 100 : r);
}

void Notifier::Enqueue(std::string_view nodeID) {
  if (nodeID.empty()) return;
  MutexLock lock(mu_);
  if (sent_.contains(nodeID)) return;
  queue_.emplace_back(nodeID);
}

void Notifier::SetRelease(std::optional<Release> release) {
  MutexLock lock(mu_);
  // A new object, not an assignment into the old one: a batch in flight still holds the old
  // pointer and goes on deciding by the release it began with.
  release_ = release ? std::make_shared<Release>(std::move(*release)) : nullptr;
  sent_.clear();
}

std::optional<Release> Notifier::CurrentRelease() {
  MutexLock lock(mu_);
  if (!release_) return std::nullopt;
  return *release_;
}

void Notifier::SetPaused(bool paused) {
  MutexLock lock(mu_);
  if (release_) release_->Paused = paused;
}

bool Notifier::Paused() {
  MutexLock lock(mu_);
  return release_ && release_->Paused;
}

wire::NoticeMessage Notifier::NoticeFor() { return wire::NoticeMessage{"update_available"}; }

void Notifier::markSent(const std::string& id) {
  MutexLock lock(mu_);
  sent_.insert(id);
}

void Notifier::requeue(std::string id) {
  MutexLock lock(mu_);
  queue_.push_back(std::move(id));
}

int Notifier::Tick(const Context& ctx, Time now) {
  std::vector<std::string> batch;
  std::shared_ptr<Sender> sender;
  std::shared_ptr<Release> noted;
  {
    MutexLock lock(mu_);
    if (!release_ || release_->Paused || !sender_ || queue_.empty()) return 0;
    std::deque<std::string> waiting;
    for (std::string& id : queue_) {
      // Ids told since they were queued are dropped before the batch is cut, so they take up none
      // of its places.
      if (!sent_.contains(id)) waiting.push_back(std::move(id));
    }
    queue_ = std::move(waiting);
    std::size_t n = std::min(
        static_cast<std::size_t>(BatchSize > 0 ? BatchSize : kDefaultBatchSize), queue_.size());
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    sender = sender_;
    noted = release_;
  }
  int count = 0;
  for (std::string& id : batch) {
    if (ctx.Done()) {
      // The batch has already left the queue, so a cancelled Tick must put each remaining id back
      // or lose it.
      requeue(std::move(id));
      continue;
    }
    // The noted release's flags are read under the mutex: a pause set during the batch counts.
    std::optional<Release> release;
    {
      MutexLock lock(mu_);
      release = *noted;
    }
    if (!DecideNode(release, now, id)) continue;
    if (Status st = sender->SendNodeNotice(ctx, id); !st) {
      requeue(std::move(id));
      continue;
    }
    markSent(id);
    ++count;
  }
  return count;
}

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<Sender> sender) {
  return std::make_shared<Notifier>(std::move(sender));
}

}  // namespace brimoth::notify
