/*
 * Checks the mailers by what can be seen from outside: validation by its error texts, the log
 * mailer by captured log lines, and the Resend mailer by the requests that reach a scripted HTTP
 * peer. A ResendMailerTest case gets a fresh peer, may queue Steps with Script, builds a mailer
 * aimed at that peer through Mailer(), sends, and then judges the returned Status or
 * peer_->Requests(). Steps answer the sends in order, one per Send, so a script must be in place
 * before the sends that rely on it.
 */
#include "src/central/mail/mailer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/mail/testing/mail_peer.hpp"

namespace brimoth::mail {
namespace {

using namespace std::chrono_literals;
using testing::MailPeer;
using testing::Step;

// Distinctive enough that a plain substring search can show whether the key leaked into an error
// text.
constexpr std::string_view kKey = "re_live_KEY_never_shown_0123456789";

Step Answer(int status, std::string body) {
  Step s;
  s.status = status;
  s.body = std::move(body);
  return s;
}
Step Stall() {
  Step s;
  s.stall = true;
  return s;
}
Step Drop() {
  Step s;
  s.drop = true;
  return s;
}

// The second field, From, is blank, so the mailer's own sender address has to fill it in.
Message Good() { return {"user@x.test", "", "Subject", "text body", "<p>html</p>"}; }

// Each test builds its mailer through Mailer() rather than in SetUp, because sender and timeout
// differ from case to case.
class ResendMailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = MailPeer::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use peer_
    // without a null check.
    ASSERT_THAT(p, IsOk());
    peer_ = std::move(*p);
  }

  // The time limit belongs to the HTTP client, not to the mailer, so a test that needs another
  // limit gets a client of its own.
  Result<std::shared_ptr<ResendMailer>> Mailer(std::string from = "brimoth <no-reply@x.test>",
                                               std::chrono::nanoseconds timeout = 5s) {
    net::HttpClientOptions o;
    o.timeout = timeout;
    BRIMOTH_ASSIGN_OR_RETURN(auto client, net::NewHttpClient(o));
    // WithBaseURL replaces the URL argument; the tests that read peer_->Requests() depend on that,
    // as no request would reach the peer otherwise.
    return NewResendMailer(secret::Secret(std::string(kKey)), std::move(from), "https://unused",
                           {WithBaseURL(peer_->BaseURL()), WithHTTPClient(client)});
  }

  std::unique_ptr<MailPeer> peer_;
};

// The first case leaves all fields blank, yet the error names the recipient alone, so To is judged
// before the others. Spaces, tabs and newlines count as blank.
TEST(Message, ValidateRefusesBlankFieldsInOrder) {
  struct Case {
    Message m;
    const char* want;
  };
  for (const Case& c : {
           Case{{" \t", "", "", "", ""}, "mail: invalid message: recipient 'To' is empty"},
           Case{{"a@x", "", "  ", "t", ""}, "mail: invalid message: 'Subject' is empty"},
           Case{{"a@x", "", "s", " ", "\n"},
                "mail: invalid message: both 'Text' and 'HTML' bodies are empty"},
       }) {
    Status st = c.m.Validate();
    ASSERT_THAT(st, ErrorIs(ErrInvalidMessage));
    EXPECT_THAT(st, ErrorMessage(c.want));
  }
  // One body is enough: HTML alone passes with an empty Text.
  EXPECT_TRUE((Message{"a@x", "", "s", "", "<p>h</p>"}.Validate().has_value()));
}

TEST(LogMailer, LogsRecipientAndSubjectOnly) {
  LogCapture log;
  auto m = NewLogMailer(log.logger());
  Message msg = Good();
  // From is set here so that its absence from the log can be checked below.
  msg.From = "sender@x.test";
  ASSERT_TRUE(m->Send(Context::Background(), msg).has_value());
  const std::string lines = log.Text();
  // The expected text ends with the closing brace, which proves that no further member follows the
  // subject in the log line.
  EXPECT_NE(
      lines.find("\"msg\":\"email queued for local development logging\",\"to\":\"user@x.test\","
                 "\"subject\":\"Subject\"}"),
      std::string::npos)
      << lines;
  for (const char* hidden : {"sender@x.test", "text body", "html"}) {
    EXPECT_EQ(lines.find(hidden), std::string::npos) << hidden;
  }
  // The log mailer refuses an invalid message too, so such a mistake shows up in local
  // development.
  EXPECT_FALSE(m->Send(Context::Background(), Message{}).has_value());
}

TEST_F(ResendMailerTest, PostsTheMailAsTheAPIExpects) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Mailer());
  ASSERT_TRUE(m->Send(Context::Background(), Good()).has_value());
  // The second mail carries its own From, which wins over the mailer's sender, and an empty Text,
  // which must leave the "text" member out instead of sending an empty string.
  Message noText = Good();
  noText.Text = "";
  noText.From = "Ops <ops@x.test>";
  ASSERT_TRUE(m->Send(Context::Background(), noText).has_value());

  auto reqs = peer_->Requests();
  ASSERT_TRUE(reqs.has_value());
  ASSERT_EQ(reqs->size(), 2u);
  const auto& r = (*reqs)[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/emails");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "brimoth-central");
  // Compared as one string, so the order of the members is fixed along with their values.
  EXPECT_EQ(r.body,
            R"({"from":"brimoth <no-reply@x.test>","to":["user@x.test"],"subject":"Subject",)"
            R"("text":"text body","html":"<p>html</p>"})");
  EXPECT_EQ((*reqs)[1].body,
            R"({"from":"Ops <ops@x.test>","to":["user@x.test"],"subject":"Subject",)"
            R"("html":"<p>html</p>"})");
  // Each mail on a connection of its own, so that a dropped one is never sent again unasked.
  EXPECT_NE((*reqs)[0].peer, (*reqs)[1].peer);
}

TEST_F(ResendMailerTest, RefusesWithoutSenderOrKeyAndSendsNothing) {
  // A blank sender does not stop construction; it is reported by Send, once the message turns out
  // to have no From either.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Mailer("  "));
  Status st = m->Send(Context::Background(), Good());
  ASSERT_THAT(st, ErrorMessage("mail: invalid message: missing sender 'From' address"));
  st = m->Send(Context::Background(), Message{"", "", "s", "t", ""});
  ASSERT_THAT(st, ErrorIs(ErrInvalidMessage));
  auto reqs = peer_->Requests();
  ASSERT_TRUE(reqs.has_value());
  // Both refusals happened before any request went out.
  EXPECT_TRUE(reqs->empty());

  // An empty key is refused at construction, unlike the blank sender above.
  auto none = NewResendMailer(secret::Secret(), "a@x", peer_->BaseURL());
  ASSERT_THAT(none, ErrorMessage("mail: invalid message: resend API key is empty"));
}

TEST_F(ResendMailerTest, JudgesEveryAnswer) {
  // Well-formed JSON with a usable message, but 5014 bytes long (12 before the 5000 letters and 2
  // after). The case below expects the plain status text for it, not the message.
  const std::string longBody = R"({"message":")" + std::string(5000, 'm') + R"("})";
  struct Case {
    Step step;
    std::string want;  // empty: success
  };
  // From 200 to 299 the body does not matter, even when it is not JSON; 300 is already a failure.
  // The message of an error answer is quoted when it is a non-empty string, as in the 422 case; a
  // missing, empty or numeric one falls back to the bare status.
  const std::vector<Case> cases = {
      {Answer(200, "{}"), ""},
      {Answer(299, ""), ""},
      {Answer(202, "not json"), ""},
      {Answer(300, ""), "mail: send failed: resend API returned status 300"},
      {Answer(422,
              R"({"statusCode":422,"message":"Invalid `to` field","name":"validation_error"})"),
       "mail: send failed: resend API error (status 422): Invalid `to` field"},
      {Answer(500, ""), "mail: send failed: resend API returned status 500"},
      {Answer(500, "<html>oops</html>"), "mail: send failed: resend API returned status 500"},
      {Answer(500, R"({"name":"internal"})"), "mail: send failed: resend API returned status 500"},
      {Answer(500, R"({"message":""})"), "mail: send failed: resend API returned status 500"},
      {Answer(500, R"({"message":7})"), "mail: send failed: resend API returned status 500"},
      {Answer(500, longBody), "mail: send failed: resend API returned status 500"},
  };
  // One step per case in the same order, so the loop below pairs each Send with its own answer. A
  // mailer that repeated a request would shift all later pairs.
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  ASSERT_TRUE(peer_->Script(steps).has_value());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Mailer());
  for (const auto& c : cases) {
    Status st = m->Send(Context::Background(), Good());
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.step.status;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.step.status;
    ASSERT_THAT(st, ErrorIs(ErrSendFailed));
    EXPECT_THAT(st, ErrorMessage(c.want));
  }
}

// An API that sends a 2xx header block and then nothing: the mail is delivered once the header
// block is in, and the attempt waits for no body (here it would wait the client's 10 minutes).
TEST_F(ResendMailerTest, ATwoHundredIsDeliveredWithoutWaitingForItsBody) {
  ASSERT_TRUE(peer_
                  ->Script({Step{.status = 200, .body = R"({"id":"x"})", .cut = "silence"},
                            Step{.status = 202, .cut = "silence"}})
                  .has_value());
  // The limit is far above the 60 seconds waited below, so a send that finishes in time cannot
  // have finished by timing out.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Mailer("a@x.test", 10min));
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Send blocks, so it runs on a thread of its own while this one measures the wait. The
    // init-capture gives the task its own ctx.
    auto sending = std::async(std::launch::async, [&, ctx = ctx] { return m->Send(ctx, Good()); });
    // Seconds of margin: a client that awaited the body would end only at its time limit.
    const bool ended = sending.wait_for(60s) == std::future_status::ready;
    // Without the cancel, get() below would block until the client's 10 minutes are over.
    if (!ended) cancel();
    Status st = sending.get();
    EXPECT_TRUE(ended) << i << ": the attempt waited for the body";
    EXPECT_THAT(st, IsOk()) << i;
  }
  auto reqs = peer_->Requests();
  ASSERT_TRUE(reqs.has_value());
  EXPECT_EQ(reqs->size(), 2u);  // one request per attempt
}

TEST_F(ResendMailerTest, TransportFailuresAreSendFailuresWithoutTheKey) {
  // One step for each of the three sends: a status below 200, an answer that stalls, and a dropped
  // connection.
  ASSERT_TRUE(peer_->Script({Answer(199, ""), Stall(), Drop()}).has_value());
  // The short limit is what ends the stalled attempt.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto m, Mailer("a@x.test", 500ms));
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    Status st = m->Send(Context::Background(), Good());
    ASSERT_FALSE(st.has_value()) << i;
    ASSERT_THAT(st, ErrorIs(ErrSendFailed));
    texts.push_back(st.error().Message());
  }
  // The first text is left out here, since the 199 answer is only required to be a send failure.
  EXPECT_TRUE(texts[1].starts_with("mail: send failed: http request failed: ")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("mail: send failed: http request failed: ")) << texts[2];

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the send starts, so the result must be ErrCanceled.
  cancel();
  Status st = m->Send(ctx, Good());
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
  texts.push_back(st.error().Message());
  // Covers all four texts: the three transport failures and the cancellation.
  for (const auto& t : texts) EXPECT_EQ(t.find(kKey), std::string::npos) << t;
}

}  // namespace
}  // namespace brimoth::mail
