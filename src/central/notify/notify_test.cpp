/*
 * Covers the rollout arithmetic at its edges, then the Notifier with and without a sender. Time is
 * passed in as fixed values, so ages are exact, and a fake sender records each id it is handed and
 * can fail for a chosen one.
 */
#include "src/central/notify/notify.hpp"

#include <gtest/gtest.h>

namespace brimoth::notify {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnixSeconds(1767225600);

// Each stage starts exactly on its bound: one second short of 24 h still gives 10, while 24 h
// itself gives 50.
TEST(Rollout, RatioGrowsWithAge) {
  EXPECT_EQ(RatioAt(kNow, kNow + 1s), 0);
  EXPECT_EQ(RatioAt(kNow, kNow), 10);
  EXPECT_EQ(RatioAt(kNow, kNow - 24h + 1s), 10);
  EXPECT_EQ(RatioAt(kNow, kNow - 24h), 50);
  EXPECT_EQ(RatioAt(kNow, kNow - 72h + 1s), 50);
  EXPECT_EQ(RatioAt(kNow, kNow - 72h), 100);
}

TEST(Rollout, BucketsAndDecisions) {
  // These buckets place one node in each stage: 6 is inside 10 percent, 46 inside 50, and 50 and
  // 74 only inside 100. A change to the hash would move nodes between stages.
  EXPECT_EQ(ByteHash("abc"), 74u);
  EXPECT_EQ(ByteHash("a"), 50u);
  EXPECT_EQ(ByteHash("b"), 46u);
  EXPECT_EQ(ByteHash("node-4"), 6u);
  Release fresh{"1.2.0", kNow - 1h, false, false};
  Release security{"1.2.1", kNow - 1h, false, true};
  EXPECT_TRUE(DecideNode(fresh, kNow, "node-4"));
  EXPECT_FALSE(DecideNode(fresh, kNow, "b"));
  // The release is 25 h old here, so the ratio is 50: bucket 46 is in, and bucket 50 is out
  // because the comparison is strict.
  EXPECT_TRUE(DecideNode(fresh, kNow + 24h, "b"));
  EXPECT_FALSE(DecideNode(fresh, kNow + 24h, "a"));
  EXPECT_TRUE(DecideNode(fresh, kNow + 72h, "abc"));
  EXPECT_TRUE(DecideNode(security, kNow, "abc"));
  Release future = security;
  future.PublishedAt = kNow + 1h;
  EXPECT_FALSE(DecideNode(future, kNow, "node-4"));  // security too
  Release paused = security;
  paused.Paused = true;
  EXPECT_FALSE(DecideNode(paused, kNow, "node-4"));
  EXPECT_FALSE(DecideNode(std::nullopt, kNow, "node-4"));
}

struct FakeSender final : Sender {
  Status SendNodeNotice(const Context&, std::string_view id) override {
    // Recorded before the failure check, so a failed attempt counts in `sent` but not in Tick's
    // result.
    sent.emplace_back(id);
    if (id == failFor) return Fail(Error::New("no connection"));
    return Ok();
  }
  std::vector<std::string> sent;
  std::string failFor;
};

TEST(Notifier, WithoutASenderNothingLeavesTheQueue) {
  Notifier n(nullptr);
  n.SetRelease(Release{"1.0.0", kNow - 100h, false, true});
  for (int i = 0; i < 3; ++i) n.Enqueue("n" + std::to_string(i));
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 0);
  n.SetPaused(true);
  EXPECT_TRUE(n.Paused());
  Notifier empty(nullptr);
  empty.SetPaused(true);
  EXPECT_FALSE(empty.Paused());
  EXPECT_FALSE(empty.CurrentRelease().has_value());
  EXPECT_EQ(Notifier::NoticeFor().Kind, "update_available");
}

TEST(Notifier, HandsOutBatchesAndRequeuesFailures) {
  auto sender = std::make_shared<FakeSender>();
  Notifier n(sender);
  // Only "node-4" of these is inside a 10% rollout; a security release takes everyone.
  n.SetRelease(Release{"1.0.0", kNow - 1h, false, false});
  n.Enqueue("b");
  n.Enqueue("node-4");
  n.Enqueue("");
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 1);
  EXPECT_EQ(sender->sent, (std::vector<std::string>{"node-4"}));
  n.Enqueue("node-4");  // already told: ignored
  // "b" was dropped when the rollout did not reach it, so the queue is empty here.
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 0);

  n.SetRelease(Release{"1.0.1", kNow - 1h, false, true});
  sender->sent.clear();
  sender->failFor = "n0";
  for (int i = 0; i < 20; ++i) n.Enqueue("n" + std::to_string(i));
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 7);  // 8 taken, n0 failed and waits again
  ASSERT_EQ(sender->sent.size(), 8u);
  // n0 was requeued behind n19, so this batch is n8 to n15 and does not meet the failure.
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 8);
  sender->failFor = "";
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 5);  // n16..n19 and n0 at the end
  EXPECT_EQ(sender->sent.back(), "n0");
  EXPECT_EQ(n.Tick(Context::Background(), kNow), 0);
}

}  // namespace
}  // namespace brimoth::notify
