/*
 * Drives the announcer with an in-memory loader and a real notifier, and checks both what is
 * logged and what the notifier then holds. Each step edits the loader's fields and runs Clean
 * again, so a step depends on the state the steps before it left behind. The second test covers
 * Pause when storage refuses the write and when it accepts it.
 */
#include "cmd/brimoth-central/update.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::central {
namespace {

using namespace std::chrono_literals;

const Time kUpdateNow = FromUnixSeconds(1767225600);

// Tests change the fields between calls. A set err wins over a release, and an empty release means
// none is registered.
struct FakeLoader final : ReleaseLoader {
  Result<std::pair<notify::Release, bool>> Latest(const Context&) override {
    if (err) return Fail(*err);
    if (!release) return std::pair{notify::Release{}, false};
    return std::pair{*release, true};
  }
  Status SetPaused(const Context&, bool p) override {
    // Returns before the flag is touched, as a failed write leaves storage unchanged.
    if (pauseFails) return Fail(Error::New("db down"));
    if (release) release->Paused = p;
    return Ok();
  }
  std::optional<notify::Release> release;
  std::optional<Error> err;
  bool pauseFails = false;
};

TEST(UpdateAnnouncer, LogsOnlyWhenTheNewestReleaseChanges) {
  auto loader = std::make_shared<FakeLoader>();
  auto notifier = notify::NewNotifier(nullptr);
  LogCapture log;
  auto a = newUpdateAnnouncer(notifier, loader, log.logger());
  const Context bg = Context::Background();

  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_EQ(log.Take(), "");  // nothing registered, nothing to say

  loader->release = notify::Release{"1.2.0", kUpdateNow - 1h, false, false};
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_NE(log.Take().find(R"("msg":"staged update release loaded",)"
                            R"("version":"1.2.0","paused":false,"security":false)"),
            std::string::npos);
  // The same release loaded again differs in nothing, so there is no second line.
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_EQ(log.Take(), "");

  loader->release->Paused = true;  // taken over silently
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_EQ(log.Take(), "");
  EXPECT_TRUE(notifier->Paused());

  loader->release->PublishedAt = kUpdateNow;  // the same version registered again, later
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_NE(log.Take().find("staged update release loaded"), std::string::npos);
  // Version and publish time stay as they were, so the security flag alone must cause the reload
  // and its log line.
  loader->release->Security = true;
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_NE(log.Take().find(R"("security":true)"), std::string::npos);
  EXPECT_THAT(notifier->CurrentRelease(),
              ::testing::Optional(::testing::Field(&notify::Release::Security, true)));

  loader->err = Error::New("db down");
  // A failed load is logged, yet Clean still reports success.
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_NE(log.Take().find(R"("level":"ERROR","msg":"load staged release","err":"db down")"),
            std::string::npos);
  // The cancellation is wrapped to show that it is recognised through the chain and passed over
  // without a log line.
  loader->err = Error::Wrap("store", ErrCanceled);
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_EQ(log.Take(), "");
  // Neither failed load cleared the release the notifier already had.
  EXPECT_TRUE(notifier->CurrentRelease().has_value());

  loader->err.reset();
  loader->release.reset();
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_NE(log.Take().find(R"("msg":"staged update release removed")"), std::string::npos);
  EXPECT_FALSE(notifier->CurrentRelease().has_value());
  // The second load without a release finds the remembered one already cleared, so the removal is
  // not logged again.
  ASSERT_TRUE(a->Clean(bg, kUpdateNow).has_value());
  EXPECT_EQ(log.Take(), "");
}

TEST(UpdateAnnouncer, PauseWritesStorageFirst) {
  auto loader = std::make_shared<FakeLoader>();
  loader->release = notify::Release{"1.0.0", kUpdateNow - 1h, false, false};
  auto notifier = notify::NewNotifier(nullptr);
  auto a = newUpdateAnnouncer(notifier, loader, {});
  // Loads the unpaused release first, so the notifier has a known state before Pause is tried.
  ASSERT_TRUE(a->Clean(Context::Background(), kUpdateNow).has_value());
  loader->pauseFails = true;
  Status st = a->Pause(Context::Background(), true);
  ASSERT_THAT(st, ErrorMessage("admin pause staged update: db down"));
  // The refused write must leave the notifier running, or memory would disagree with storage.
  EXPECT_FALSE(notifier->Paused());
  loader->pauseFails = false;
  ASSERT_TRUE(a->Pause(Context::Background(), true).has_value());
  EXPECT_TRUE(notifier->Paused());
  // No node was enqueued and the release is paused, so the tick has no notice to count.
  EXPECT_EQ(a->Tick(Context::Background(), kUpdateNow), 0);
}

}  // namespace
}  // namespace brimoth::central
