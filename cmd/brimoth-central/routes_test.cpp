/*
 * Runs the health check handler against stub pingers and checks the status code, JSON body,
 * content type and log output for each outcome. The stub returns a fixed result and records the
 * deadline it was handed, so the time limit is checked without waiting for it. A second test uses
 * a pinger that blocks until its context ends, to tie the ping to the request.
 */
#include "cmd/brimoth-central/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/testing/log_capture.hpp"

namespace brimoth::central {
namespace {

class StubPinger : public Pinger {
 public:
  explicit StubPinger(Status result) : result_(std::move(result)) {}
  Status Ping(const Context& ctx) override {
    deadline_ = ctx.Deadline();
    return result_;
  }
  // Empty until Ping runs; the test reads it after the handler has returned.
  std::optional<SteadyTime> deadline_;

 private:
  Status result_;
};

// Collects log lines; the logger may call from any thread.
TEST(HealthzTest, Answers) {
  const Error down = Error::New("store: database pool is closed or uninitialized");
  struct Case {
    const char* name;
    // Shared with the handler so the case can still read the recorded deadline; null in the last
    // case.
    std::shared_ptr<StubPinger> pinger;
    int status;
    std::string body;
    std::string log;  // a fragment of the one log line, or "" for none
  };
  const Case cases[] = {
      {"up", std::make_shared<StubPinger>(Ok()), 200, R"({"status":"ok"})", ""},
      {"ping fails", std::make_shared<StubPinger>(Fail(down)), 503, R"({"status":"unavailable"})",
       R"("level":"ERROR","msg":"healthz check failed: database ping error",)"
       R"("err":"store: database pool is closed or uninitialized")"},
      {"no pinger", nullptr, 503, R"({"status":"unavailable"})",
       R"("msg":"healthz check failed: database pinger is nil")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture sink;
    auto h = HealthzHandler(c.pinger, sink.logger());
    // The two clock readings bracket the handler call: with 10.0 s before and 10.2 s after, the
    // deadline must lie between 13.0 s and 13.2 s.
    auto before = std::chrono::steady_clock::now();
    auto w = net::ServeRecorded(h, "GET", "/healthz");
    auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    // An empty fragment needs its own branch, since find("") matches at 0 in whatever line was
    // logged.
    if (c.log.empty()) {
      EXPECT_TRUE(sink.Lines().empty());
    } else {
      const std::vector<std::string> lines = sink.Lines();
      // Fatal on a mismatch, so lines[0] is never read from an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    }
    if (c.pinger) {
      // The ping is bounded by 3 s from the start of the request.
      ASSERT_TRUE(c.pinger->deadline_.has_value());
      EXPECT_GE(*c.pinger->deadline_, before + std::chrono::seconds(3));
      EXPECT_LE(*c.pinger->deadline_, after + std::chrono::seconds(3));
    }
  }
  EXPECT_EQ(std::string_view(R"({"status":"ok"})").size(), 15u);
  EXPECT_EQ(std::string_view(R"({"status":"unavailable"})").size(), 24u);
}

// A ping that never answers on its own ends with the request's context.
TEST(HealthzTest, PingEndsWithTheRequest) {
  struct Hanging : Pinger {
    Status Ping(const Context& ctx) override {
      ctx.Wait();
      return ctx.Err();
    }
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the handler is called, so a ping context derived from the request has already
  // ended when Wait is reached.
  cancel();
  net::Request r;
  r.method = "GET";
  r.path = "/healthz";
  r.ctx = ctx;
  net::RecordingWriter w;
  HealthzHandler(std::make_shared<Hanging>(), {})(w, r);
  EXPECT_EQ(w.StatusCode(), 503);
}

}  // namespace
}  // namespace brimoth::central
