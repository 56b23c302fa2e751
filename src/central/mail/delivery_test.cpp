// Each queued mail reaches the mail API once: across API failures, broken answers, database
// outages, stops and several workers on one database. Every case runs the real outbox store on
// PostgreSQL against the mail API stand-in and counts the requests the stand-in received.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/text.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/testing/mail_peer.hpp"
#include "src/central/mail/testing/settings.hpp"
#include "src/central/mail/worker.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::mail {
namespace {

using namespace std::chrono_literals;

const Time kDeliveryT0 = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// The mail API back-end, with a hook run before each send.
class HookedMailer final : public Mailer {
 public:
  explicit HookedMailer(std::shared_ptr<Mailer> inner) : inner_(std::move(inner)) {}
  Status Send(const Context& ctx, const Message& msg) override {
    const int n = ++sends;
    if (beforeSend) beforeSend(n);
    return inner_->Send(ctx, msg);
  }
  std::atomic<int> sends{0};
  std::function<void(int)> beforeSend;

 private:
  std::shared_ptr<Mailer> inner_;
};

class DeliveryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(LoadLayouts().has_value());
    auto peer = testing::MailPeer::Start();
    ASSERT_THAT(peer, IsOk());
    peer_ = std::move(*peer);
    auto resend = NewResendMailer(secret::Secret("k"), "ops@x.test", "unused",
                                  {WithBaseURL(peer_->BaseURL())});
    ASSERT_TRUE(resend.has_value());
    mailer_ = std::make_shared<HookedMailer>(*resend);
  }

  // `n` mails to u<i>@x.test, queued a second apart before kDeliveryT0.
  void QueueMany(int n) {
    Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, created_at) "
        "SELECT 'm_' || lpad(i::text, 4, '0'), 'u' || i || '@x.test', 'device_added', 'en', '{}', "
        "$1::timestamptz - make_interval(secs => $2 - i) FROM generate_series(1, $2) AS i",
        std::vector<db::Param>{kDeliveryT0, std::int32_t{n}});
  }

  // Requests the mail API received, per recipient.
  std::map<std::string, int> Deliveries() {
    std::map<std::string, int> out;
    auto reqs = peer_->Requests();
    EXPECT_TRUE(reqs.has_value());
    if (!reqs) return out;
    for (const auto& r : *reqs) {
      auto at = r.body.find(R"("to":[")");
      if (at == std::string::npos) continue;
      at += 7;
      out[r.body.substr(at, r.body.find('"', at) - at)]++;
    }
    return out;
  }
  int Total() {
    int n = 0;
    for (const auto& [to, count] : Deliveries()) n += count;
    return n;
  }
  // The outbox status of mail `id`.
  Result<std::string> StatusOf(std::string_view id) {
    auto item = outbox_->Get(bg_, id);
    if (!item) return Fail(item.error());
    return item->Status;
  }

  // Passes every 10 s of the manual clock for `span`.
  void PassesFor(Worker& w, Duration span) {
    for (Time end = clock_.Now() + span; clock_.Now() < end; clock_.Advance(10s)) {
      (void)w.ProcessPending(bg_);
    }
  }

  // Every UPDATE of mail_outbox fails, as while the database is unreachable for writes.
  void RefuseMarks() {
    Sql("CREATE OR REPLACE FUNCTION refuse_mark() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'database unavailable'; END $$");
    Sql("CREATE TRIGGER refuse_mark BEFORE UPDATE ON mail_outbox "
        "FOR EACH ROW EXECUTE FUNCTION refuse_mark()");
  }
  void AcceptMarks() { Sql("DROP TRIGGER refuse_mark ON mail_outbox"); }

  std::unique_ptr<testing::MailPeer> peer_;
  std::shared_ptr<HookedMailer> mailer_;
  std::shared_ptr<SQLOutboxStore> outbox_ = NewSQLOutboxStore(&store());
  ManualClock clock_{kDeliveryT0};
};

TEST_F(DeliveryTest, TwoWorkersOnTwoPoolsDeliverEachMailOnce) {
  auto second = store::Store::Open(bg_, url());
  ASSERT_THAT(second, IsOk());
  QueueMany(200);
  auto otherOutbox = NewSQLOutboxStore(&*second);
  Worker a(outbox_, mailer_, testing::TestSettings(), clock_);
  Worker b(otherOutbox, mailer_, testing::TestSettings(), clock_);
  Worker* workers[] = {&a, &b};
  store::testing::Race(2, [&](int i) {
    for (int pass = 0; pass < 10; ++pass) (void)workers[i]->ProcessPending(bg_);
  });
  auto got = Deliveries();
  EXPECT_EQ(got.size(), 200u);
  int twice = 0;
  for (const auto& [to, n] : got) twice += n > 1;
  std::printf("two workers, 200 mails: %d deliveries, %d mails delivered more than once\n", Total(),
              twice);
  EXPECT_EQ(Total(), 200);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE status = 'sent'"), 200);
  second->Close();
}

TEST_F(DeliveryTest, SentAndFailedAreFinal) {
  QueueMany(2);
  ASSERT_TRUE(outbox_->MarkSent(bg_, "m_0001", kDeliveryT0).has_value());
  ASSERT_TRUE(outbox_->MarkFailed(bg_, "m_0001", 1, "late", false, kDeliveryT0).has_value());
  ASSERT_TRUE(outbox_->MarkFailed(bg_, "m_0002", 6, "gave up", true, kDeliveryT0).has_value());
  ASSERT_TRUE(outbox_->MarkSent(bg_, "m_0002", kDeliveryT0).has_value());
  ASSERT_TRUE(outbox_->MarkFailed(bg_, "m_0002", 7, "later", false, kDeliveryT0 + 1s).has_value());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem sent, outbox_->Get(bg_, "m_0001"));
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.Attempts, 0);
  EXPECT_EQ(sent.LastError, "");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem failed, outbox_->Get(bg_, "m_0002"));
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Attempts, 6);
  EXPECT_EQ(failed.LastError, "gave up");
  EXPECT_FALSE(failed.SentAt.has_value());

  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  PassesFor(w, 1h);
  EXPECT_EQ(Total(), 0);
}

// The database refuses writes from the 21st send of a pass on, or for the whole pass; then the
// process restarts with the database back. At most the mail whose mark failed goes out again.
TEST_F(DeliveryTest, AFailedMarkEndsThePass) {
  for (int from : {21, 1}) {
    SCOPED_TRACE(from);
    Sql("DELETE FROM mail_outbox");
    ASSERT_TRUE(peer_->Reset().has_value());
    mailer_->sends = 0;
    QueueMany(50);
    mailer_->beforeSend = [&](int n) {
      if (n == from) RefuseMarks();
    };
    {
      Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
      (void)w.ProcessPending(bg_);
    }
    mailer_->beforeSend = nullptr;
    AcceptMarks();
    Worker restarted(outbox_, mailer_, testing::TestSettings(), clock_);
    PassesFor(restarted, 1min);
    int twice = 0;
    for (const auto& [to, n] : Deliveries()) twice += n > 1;
    std::printf(
        "marks refused from send %d on, then a restart: %d deliveries of 50 mails, "
        "%d twice\n",
        from, Total(), twice);
    EXPECT_EQ(Deliveries().size(), 50u);
    EXPECT_EQ(Total(), 51);
    EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE status = 'sent'"), 50);
  }
}

// An accepted mail whose answer body then breaks was delivered: the status decides.
TEST_F(DeliveryTest, ATwoHundredWithABrokenBodyIsDelivered) {
  QueueMany(3);
  ASSERT_TRUE(peer_
                  ->Script({testing::Step{.status = 200, .body = R"({"id":"x"})", .cut = "length"},
                            testing::Step{.status = 202, .body = R"({"id":"y"})", .cut = "chunked"},
                            testing::Step{.status = 200, .cut = "silence"}})
                  .has_value());
  // A retry would come on the first pass after its back-off; 40 min cover all six attempts.
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  PassesFor(w, 40min);
  std::printf("three accepted mails with broken answer bodies: %d deliveries\n", Total());
  EXPECT_EQ(Total(), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE status = 'sent' AND attempts = 0"), 3);
}

// The mail API reads the second mail's request on the connection the first one went out on and
// closes it without an answer. The API may have acted on it, so it is not sent again at once:
// the attempt is recorded as failed and the retry waits for the back-off.
TEST_F(DeliveryTest, AMailTheAPIDropsIsOneRequestAndOneFailedAttempt) {
  QueueMany(2);
  ASSERT_TRUE(peer_->Script({testing::Step{}, testing::Step{.drop = true}}).has_value());
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  Status pass = w.ProcessPending(bg_);
  ASSERT_THAT(pass, IsOk());
  std::printf("the API drops the second of two mails unanswered: %d requests\n", Total());
  EXPECT_EQ(Total(), 2);
  EXPECT_THAT(StatusOf("m_0001"), IsOkAndHolds("sent"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem dropped, outbox_->Get(bg_, "m_0002"));
  EXPECT_EQ(dropped.Status, "queued");
  EXPECT_EQ(dropped.Attempts, 1);
  EXPECT_TRUE(dropped.LastError.starts_with(
      "mail: send failed: http request failed: http client: transport failure"))
      << dropped.LastError;

  clock_.Set(kDeliveryT0 + 59s);
  (void)w.ProcessPending(bg_);
  EXPECT_EQ(Total(), 2);
  clock_.Set(kDeliveryT0 + 60s);
  (void)w.ProcessPending(bg_);
  EXPECT_EQ(Total(), 3);
  EXPECT_EQ(Deliveries()["u2@x.test"], 2);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem sent, outbox_->Get(bg_, "m_0002"));
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.Attempts, 1);
}

// A mail whose recipient is blank can never be sent: it fails for good at its first attempt,
// with the mailer's error stored, and no request is made; with either back-end.
TEST_F(DeliveryTest, AMailThatCanNeverBeSentFailsAtItsFirstAttempt) {
  LogCapture log;
  Logger logger = log.logger();
  std::shared_ptr<Mailer> logMailer = NewLogMailer(logger);
  for (auto& [name, mailer] : std::vector<std::pair<std::string, std::shared_ptr<Mailer>>>{
           {"mail API", mailer_}, {"log", logMailer}}) {
    SCOPED_TRACE(name);
    Sql("DELETE FROM mail_outbox");
    Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, created_at) VALUES "
        "('m_empty', '', 'device_added', 'en', '{}', $1), "
        "('m_blank', ' \t ', 'device_added', 'en', '{}', $1), "
        "('m_ok', 'ok@x.test', 'device_added', 'en', '{}', $1)",
        std::vector<db::Param>{clock_.Now() - 1s});
    log.Clear();
    Worker w(outbox_, mailer, testing::TestSettings(), clock_, {WithLogger(logger)});
    PassesFor(w, 40min);
    for (const char* id : {"m_empty", "m_blank"}) {
      BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem row, outbox_->Get(bg_, id));
      EXPECT_EQ(row.Status, "failed") << id;
      EXPECT_EQ(row.Attempts, 1) << id;
      EXPECT_EQ(row.LastError, "mail: invalid message: recipient 'To' is empty") << id;
      const std::string logs = log.Text();
      EXPECT_NE(logs.find(std::string(R"("msg":"outbox mail is invalid; marked failed",)") +
                          R"("outbox_id":")" + id + '"'),
                std::string::npos)
          << logs;
    }
    EXPECT_THAT(StatusOf("m_ok"), IsOkAndHolds("sent"));
  }
  EXPECT_EQ(Total(), 1);  // the mail to ok@x.test
}

// An error text no text column could hold (a NUL, bytes that are not UTF-8, thousands of bytes)
// is stored all the same, so the attempt counts and the mail gives up after the sixth.
TEST_F(DeliveryTest, AFailureIsAlwaysRecorded) {
  QueueMany(1);
  std::vector<testing::Step> refusals;
  for (int i = 0; i < 300; ++i) {
    refusals.push_back(testing::Step{
        .status = 422,
        .body = R"({"message":"bad\u0000recipient )" + std::string(3000, 'x') + R"("})"});
  }
  ASSERT_TRUE(peer_->Script(refusals).has_value());
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  PassesFor(w, 40min);
  std::printf("an API error holding a NUL, over 40 min: %d deliveries\n", Total());
  EXPECT_EQ(Total(), 6);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(OutboxItem row, outbox_->Get(bg_, "m_0001"));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Attempts, 6);
  EXPECT_LE(row.LastError.size(), 1024u);
  EXPECT_TRUE(ValidUTF8(row.LastError));
  EXPECT_EQ(row.LastError.find('\0'), std::string::npos);
  EXPECT_TRUE(row.LastError.starts_with("mail: send failed: resend API error (status 422): bad"))
      << row.LastError;

  // Bytes that are not UTF-8, and a cut that would fall inside a character.
  Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params) "
      "VALUES ('m_bytes', 'b@x.test', 'device_added', 'en', '{}')");
  std::string text = "a\xff\xfe\xc3" + std::string(1020, 'y') + "\xc3\xa9\xc3\xa9";
  ASSERT_TRUE(outbox_->MarkFailed(bg_, "m_bytes", 1, text, false, kDeliveryT0).has_value());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(row, outbox_->Get(bg_, "m_bytes"));
  EXPECT_TRUE(ValidUTF8(row.LastError));
  EXPECT_LE(row.LastError.size(), 1024u);
  EXPECT_TRUE(row.LastError.starts_with("a\xef\xbf\xbd")) << row.LastError;
  EXPECT_EQ(row.Attempts, 1);
}

// A stop that comes while the mail API is answering: the answer is awaited and recorded, so the
// next process has nothing left to send.
TEST_F(DeliveryTest, AStopDoesNotLoseTheSendInFlight) {
  QueueMany(2);
  ASSERT_TRUE(peer_->Script({testing::Step{.hold = true}}).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status pass;
  std::thread run([&, c = ctx] {
    Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
    pass = w.ProcessPending(c);
  });
  for (int i = 0; i < 3000 && Total() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Total(), 1);
  cancel();
  ASSERT_TRUE(peer_->Release().has_value());
  run.join();
  ASSERT_THAT(pass, ErrorIs(ErrCanceled));
  EXPECT_THAT(StatusOf("m_0001"), IsOkAndHolds("sent"));
  // The stop came before it.
  EXPECT_THAT(StatusOf("m_0002"), IsOkAndHolds("queued"));

  Worker restarted(outbox_, mailer_, testing::TestSettings(), clock_);
  PassesFor(restarted, 1min);
  std::printf("a stop during a send, then a restart: %d deliveries of 2 mails\n", Total());
  EXPECT_EQ(Total(), 2);
  EXPECT_EQ(Deliveries()["u1@x.test"], 1);
}

// 55 old mails the API keeps refusing wait out long back-offs; a younger mail due for its second
// attempt is not held up by them.
TEST_F(DeliveryTest, WaitingRowsDoNotHoldUpDueRows) {
  QueueMany(56);
  Sql("UPDATE mail_outbox SET attempts = 5, last_attempted_at = $1 WHERE id <> 'm_0056'",
      std::vector<db::Param>{kDeliveryT0});
  Sql("UPDATE mail_outbox SET attempts = 1, last_attempted_at = $1 WHERE id = 'm_0056'",
      std::vector<db::Param>{kDeliveryT0});
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  clock_.Set(kDeliveryT0 + 59s);
  (void)w.ProcessPending(bg_);
  EXPECT_EQ(Total(), 0);
  clock_.Set(kDeliveryT0 + 60s);
  (void)w.ProcessPending(bg_);
  std::printf("a mail due 60 s after its first failure behind 55 waiting ones: %d deliveries\n",
              Total());
  EXPECT_EQ(Deliveries()["u56@x.test"], 1);
  EXPECT_EQ(Total(), 1);
  clock_.Set(kDeliveryT0 + 960s);
  (void)w.ProcessPending(bg_);
  EXPECT_EQ(Total(), 51);  // fifty a pass, the oldest first
  EXPECT_THAT(StatusOf("m_0055"), IsOkAndHolds("queued"));
  EXPECT_THAT(StatusOf("m_0050"), IsOkAndHolds("sent"));
}

}  // namespace
}  // namespace brimoth::mail
