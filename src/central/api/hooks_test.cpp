/*
 * Checks that the trust hooks run in order, that a failure in one neither stops the other nor
 * leaks its text into the log, and that the reply bodies have their exact form. Both fakes write
 * into one Recorder, and the fixture captures the log, so a test runs AfterAppend and then
 * compares the two records. The reply tests need no fixture and compare whole strings.
 */
#include "src/central/api/hooks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::api {
namespace {

// A failure with a type of its own, so the log can be checked to name the type and not the text.
struct relayDown {
  // Error::Record reports this as the error's kind, so it is what error_kind must show in the log.
  static constexpr std::string_view kKind = "test.relayDown";
  std::string Message() const { return "relay down: secret-detail"; }
};

// One list for both fakes, so the order of calls across the two hooks can be compared, not just
// their number.
struct Recorder {
  std::vector<std::string> calls;
};

class FakePropagator : public Propagator {
 public:
  // Holds a reference, so the Recorder must outlive the fake. The fixture's does: the hooks that
  // own the fakes are locals of the test body.
  FakePropagator(Recorder& rec, std::optional<Error> fail) : rec_(rec), fail_(std::move(fail)) {}
  Status UpdateHead(const Context&, std::string_view ws, std::string_view head,
                    std::int64_t seq) override {
    // Recorded before the failure is returned, so a failing call appears in the list as well.
    rec_.calls.push_back("head " + std::string(ws) + " " + std::string(head) + " " +
                         std::to_string(seq));
    if (fail_) return Fail(*fail_);
    return Ok();
  }

 private:
  Recorder& rec_;
  std::optional<Error> fail_;
};

class FakeMailQueue : public MailQueue {
 public:
  FakeMailQueue(Recorder& rec, std::optional<Error> fail) : rec_(rec), fail_(std::move(fail)) {}
  Status EnqueueMail(const Context&, std::string_view, std::string_view, std::string_view,
                     std::string_view) override {
    // Does not look at fail_, since AfterAppend has no use for this method; a stray "mail" would
    // break the expected list of calls.
    rec_.calls.push_back("mail");
    return Ok();
  }
  Status EnqueueTrustEntry(const Context&, std::string_view ws, std::string_view entry) override {
    rec_.calls.push_back("entry " + std::string(ws) + " " + std::string(entry));
    if (fail_) return Fail(*fail_);
    return Ok();
  }

 private:
  Recorder& rec_;
  std::optional<Error> fail_;
};

class TrustHooksTest : public ::testing::Test {
 protected:
  Logger logger() { return log_.logger(); }
  // Each captured line has to be a JSON object of its own; parse and as_object throw otherwise,
  // which fails the test.
  std::vector<boost::json::object> Records() {
    std::vector<boost::json::object> out;
    for (const auto& l : log_.Lines()) out.push_back(boost::json::parse(l).as_object());
    return out;
  }

  Context ctx_ = Context::Background();
  Recorder rec_;
  LogCapture log_;
};

TEST_F(TrustHooksTest, PropagatesThenQueuesAndLogsNothingOnSuccess) {
  auto hooks = NewTrustHooks(std::make_shared<FakePropagator>(rec_, std::nullopt),
                             std::make_shared<FakeMailQueue>(rec_, std::nullopt), logger());
  hooks.AfterAppend(ctx_, "w_1", "HEAD", 7, R"({"kind":"add_device"})");
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"head w_1 HEAD 7", R"(entry w_1 {"kind":"add_device"})"}));
  EXPECT_TRUE(Records().empty());
}

TEST_F(TrustHooksTest, EachFailureIsLoggedByKindAndTheOtherHookStillRuns) {
  struct Case {
    const char* name;
    bool propagation_fails;
    bool mail_fails;
    std::vector<std::string> messages;
  };
  const Error plain = Error::New("central: trust relay unavailable");
  for (const Case& c : std::vector<Case>{
           {"propagation", true, false, {"trust head propagation failed"}},
           {"mail", false, true, {"trust mail queue enqueue failed"}},
           {"both",
            true,
            true,
            {"trust head propagation failed", "trust mail queue enqueue failed"}},
       }) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for the whole test, not per case, so the calls and log lines of
    // the case before must be dropped.
    rec_.calls.clear();
    log_.Clear();
    // The two failures differ in kind. The recorded struct is logged under its own kind,
    // test.relayDown, while the plain error inside Error::Wrap is logged as "wrap", the kind of
    // the outermost layer.
    auto hooks = NewTrustHooks(
        std::make_shared<FakePropagator>(
            rec_, c.propagation_fails ? std::optional(Error::Record(relayDown{})) : std::nullopt),
        std::make_shared<FakeMailQueue>(
            rec_, c.mail_fails ? std::optional(Error::Wrap("queue", plain)) : std::nullopt),
        logger());
    hooks.AfterAppend(ctx_, "w_9", "H", 42, "{}");

    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"head w_9 H 42", "entry w_9 {}"}));
    auto records = Records();
    // Ends the test on a mismatch, because the loop below uses the record's index for c.messages
    // too.
    ASSERT_EQ(records.size(), c.messages.size());
    const std::vector<std::string> lines = log_.Lines();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      EXPECT_EQ(r.at("level").as_string(), "WARN");
      EXPECT_EQ(r.at("msg").as_string(), c.messages[i]);
      EXPECT_EQ(r.at("workspace_id").as_string(), "w_9");
      EXPECT_EQ(r.at("seq").as_int64(), 42);
      const bool propagation = c.messages[i] == "trust head propagation failed";
      EXPECT_EQ(r.at("error_kind").as_string(), propagation ? "test.relayDown" : "wrap");
      // Each text is part of one of the two error messages. The raw line is searched, not a single
      // field, so a leak anywhere in it is caught.
      EXPECT_EQ(lines[i].find("secret-detail"), std::string::npos);
      EXPECT_EQ(lines[i].find("unavailable"), std::string::npos);
    }
  }
}

TEST_F(TrustHooksTest, MissingPartsDoNothing) {
  // Neither a default record nor NewTrustHooks without parts may fail or crash.
  TrustHooks bare;
  // Both pointers are null here, so this goes through the fallbacks inside AfterAppend, while
  // `filled` below goes through the no-op parts NewTrustHooks puts in.
  bare.AfterAppend(ctx_, "w_1", "H", 1, "{}");
  auto filled = NewTrustHooks(nullptr, nullptr, Logger());
  ASSERT_NE(filled.Propagator, nullptr);
  ASSERT_NE(filled.MailQueue, nullptr);
  filled.AfterAppend(ctx_, "w_1", "H", 1, "{}");
  EXPECT_TRUE(filled.Propagator->UpdateHead(ctx_, "w", "h", 1));
  EXPECT_TRUE(filled.MailQueue->EnqueueMail(ctx_, "a@example.com", "t", "en", "{}"));
  EXPECT_TRUE(filled.MailQueue->EnqueueTrustEntry(ctx_, "w", "{}"));
}

TEST(TrustListResponse, EntriesAreJSONValuesAndTheLastPageHasNullNextSeq) {
  // The number is above the largest signed 64-bit value (9223372036854775807) and must keep every
  // digit. Spaces between tokens go, those inside the string stay, and the second entry shows that
  // an entry need not be an object.
  TrustListResponse page{{R"({"a": 1, "s": "x <y> & z", "n": 12345678901234567890})", "[1, 2]"}, 3};
  auto body = page.JSON();
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, R"({"entries":[{"a":1,"s":"x \u003cy\u003e \u0026 z","n":12345678901234567890},)"
                   R"([1,2]],"next_seq":3})");

  TrustListResponse last{{}, std::nullopt};
  EXPECT_EQ(last.JSON().value_or(""), R"({"entries":[],"next_seq":null})");

  // Space and quotes inside strings survive compaction.
  TrustListResponse spaced{{R"({"k": "a \" b\\", "m": [ ]})"}, std::nullopt};
  EXPECT_EQ(spaced.JSON().value_or(""), R"({"entries":[{"k":"a \" b\\","m":[]}],"next_seq":null})");

  // The second entry breaks off after its colon; the valid first one does not save the page.
  TrustListResponse bad{{"{}", "{\"a\":"}, std::nullopt};
  EXPECT_FALSE(bad.JSON());
}

// The order is fixed by the code, not by the alphabet, which would put "head" first.
TEST(AppendResponse, SeqThenHead) {
  EXPECT_EQ((AppendResponse{5, "abc_-"}).JSON(), R"({"seq":5,"head":"abc_-"})");
}

}  // namespace
}  // namespace brimoth::api
