/*
 * Drives the watcher by calling Clean directly, one call per pass, with a fake source whose list
 * the test edits and a fake enforcer that records its calls. What a pass did is read from the
 * captured log and from those records.
 */
#include "src/central/suspend/suspend.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "src/base/testing/log_capture.hpp"

namespace brimoth::suspend {
namespace {

struct FakeSource final : Source {
  Result<std::vector<std::string>> SuspendedWorkspaces(const Context&) override {
    if (fails) return Fail(Error::New("db down"));
    return ids;
  }
  std::vector<std::string> ids;
  bool fails = false;
};

// Asks the watcher from inside the close call, which shows both that the new list is already
// answered and that Clean does not hold its mutex there. The pointer is raw because the watcher
// itself shares ownership of the enforcer.
struct FakeEnforcer final : Enforcer {
  Status CloseWorkspaceSessions(const Context&, std::string_view ws) override {
    calls.emplace_back(ws);
    if (watcher) answeredDuringClose.push_back(watcher->IsSuspended(ws));
    if (failFor == ws) return Fail(Error::New("close failed"));
    return Ok();
  }
  std::vector<std::string> calls;
  std::string failFor;
  Watcher* watcher = nullptr;
  std::vector<bool> answeredDuringClose;
};

// Matches level and message as neighbouring fields, so the watcher's ERROR lines are not counted.
constexpr std::string_view kWarn =
    R"("level":"WARN",)"
    R"("msg":"workspace suspended by operator; relay connections and sessions are blocked")";

TEST(Watcher, LogsEachNewSuspensionOnce) {
  auto src = std::make_shared<FakeSource>();
  src->ids = {"ws1", "ws2"};
  LogCapture log;
  auto w = NewWatcher(src, log.logger());
  EXPECT_FALSE(w->IsSuspended("ws1"));  // no pass yet
  const Context bg = Context::Background();
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  EXPECT_EQ(log.Count(kWarn), 2);
  EXPECT_TRUE(w->IsSuspended("ws1"));
  EXPECT_FALSE(w->IsSuspended("ws3"));
  log.Clear();
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  // The same list again holds nothing new, so nothing is logged.
  EXPECT_EQ(log.Count(kWarn), 0);

  // A failing read changes nothing and logs one ERROR per pass.
  src->fails = true;
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  EXPECT_EQ(
      log.Count(
          R"("level":"ERROR","msg":"suspend watcher: load suspended workspaces","err":"db down")"),
      2);
  // The failed reads left the earlier list in place.
  EXPECT_TRUE(w->IsSuspended("ws1"));
  src->fails = false;
  src->ids = {"ws1", "ws3"};  // ws2 lifted, ws3 new
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  EXPECT_EQ(log.Count(kWarn), 1);
  EXPECT_EQ(log.Count(R"("workspace_id":"ws3")"), 1);
  log.Clear();
  src->ids = {"ws1", "ws2", "ws3"};  // ws2 suspended again
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  // The pass without ws2 forgot it, so its return counts as a new suspension.
  EXPECT_EQ(log.Count(kWarn), 1);
  EXPECT_EQ(log.Count(R"("workspace_id":"ws2")"), 1);
}

TEST(Watcher, RetriesAFailedCloseUntilItWorks) {
  auto src = std::make_shared<FakeSource>();
  src->ids = {"ws1", "ws2"};
  auto enf = std::make_shared<FakeEnforcer>();
  enf->failFor = "ws2";
  LogCapture log;
  auto w = NewWatcher(src, log.logger());
  w->SetEnforcer(enf);
  enf->watcher = w.get();
  const Context bg = Context::Background();
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  // The first pass closes ws1 and fails on ws2; the second retries ws2 alone.
  EXPECT_EQ(enf->calls, (std::vector<std::string>{"ws1", "ws2", "ws2"}));
  // Already refused while being closed, so nothing reconnects in between.
  EXPECT_EQ(enf->answeredDuringClose, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(log.Count(R"("msg":"suspend watcher: close workspace sessions",)"
                      R"("workspace_id":"ws2","err":"close failed")"),
            2);
  // Only ws1 has been announced, since ws2 has not been closed yet.
  EXPECT_EQ(log.Count(kWarn), 1);
  enf->failFor = "";
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  ASSERT_TRUE(w->Clean(bg, {}).has_value());
  // The third pass makes the fourth call and closes ws2; the fourth pass has nothing pending and
  // makes none. The log was never cleared, so the two warnings are one for each workspace.
  EXPECT_EQ(enf->calls.size(), 4u);
  EXPECT_EQ(log.Count(kWarn), 2);
}

}  // namespace
}  // namespace brimoth::suspend
