/*
 * Runs the worker against the real outbox store in a test database, with time moved by hand, so
 * back-off limits can be tested to the second. Most tests call single passes and read the rows and
 * the recorded mails afterwards; one starts Run on a thread of its own. A wrapper around the store
 * refuses chosen marks to play a lost outcome. The last two tests replace the fake mailer with the
 * real client and a local peer that counts requests.
 */
#include "src/central/mail/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/testing/forwarding_outbox.hpp"
#include "src/central/mail/testing/mail_peer.hpp"
#include "src/central/mail/testing/settings.hpp"
#include "src/central/mail/trust_notify.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::mail {
namespace {

using namespace std::chrono_literals;

const Time kT0 = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// Records every mail; `fail` decides which sends fail.
class FakeMailer final : public Mailer {
 public:
  // The mail is recorded before `fail` is asked, so Count and To cover refused sends too. onSend
  // runs with mu held and must not call either of them, or it would deadlock. The error is not
  // ErrInvalidMessage, so the worker takes it as worth retrying.
  Status Send(const Context& ctx, const Message& msg) override {
    std::lock_guard lock(mu);
    sent.push_back(msg);
    if (onSend) onSend(ctx);
    if (fail && fail(msg))
      return Fail(Error::WithCauses("mail: send failed: peer said no", {ErrSendFailed}));
    return Ok();
  }
  std::vector<std::string> To() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.To);
    return out;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::vector<Message> sent;
  std::function<bool(const Message&)> fail;
  std::function<void(const Context&)> onSend;
};

// The real outbox store, with marks that can be made to fail (a refused mark of an attempt
// stores nothing of it).
class FlakyOutbox final : public testing::ForwardingOutbox {
 public:
  using ForwardingOutbox::ForwardingOutbox;
  Status MarkFailed(const Context& c, std::string_view id, int n, std::string_view e, bool p,
                    Time t) override {
    if (failMarkFailed > 0) {
      --failMarkFailed;
      return Fail(Error::New("store: mark failed refused"));
    }
    return inner_->MarkFailed(c, id, n, e, p, t);
  }
  Status MarkSent(const Context& c, std::string_view id, Time t) override {
    ++markSentCalls;
    if (failMarkSent > 0) {
      --failMarkSent;
      return Fail(Error::New("store: mark sent refused"));
    }
    return inner_->MarkSent(c, id, t);
  }
  // The refusal comes after the worker's callback has run, so a mail may be out already when its
  // outcome is lost. A row held back by its back-off gives no mark and uses up no refusal.
  Result<bool> Deliver(const Context& c, std::string_view id, const DeliverFunc& deliver) override {
    return inner_->Deliver(
        c, id, [&](const OutboxItem& row) -> Result<std::optional<DeliveryMark>> {
          BRIMOTH_ASSIGN_OR_RETURN(std::optional<DeliveryMark> mark, deliver(row));
          if (mark && mark->sent) {
            ++markSentCalls;
            if (failMarkSent > 0) {
              --failMarkSent;
              return Fail(Error::New("store: mark sent refused"));
            }
          } else if (mark && failMarkFailed > 0) {
            --failMarkFailed;
            return Fail(Error::New("store: mark failed refused"));
          }
          return mark;
        });
  }

  // Refusals still to come: 2 makes the next two marks fail and lets the third pass. markSentCalls
  // counts the refused marks as well.
  std::atomic<int> failMarkFailed{0};
  std::atomic<int> failMarkSent{0};
  std::atomic<int> markSentCalls{0};
};

class WorkerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(LoadLayouts().has_value());
  }

  // Writes through sql_, past the refusals of outbox_. The id is chosen by the test so that Row
  // can find the mail again, and the default creation time equals the clock's start.
  void Queue(std::string id, std::string to, Time created = kT0,
             std::string tmpl = "device_added") {
    OutboxItem it;
    it.ID = std::move(id);
    it.ToEmail = std::move(to);
    it.Template = std::move(tmpl);
    it.Locale = "en";
    it.Params = "{}";
    it.CreatedAt = created;
    ASSERT_TRUE(sql_->EnqueueNormal(bg_, it).has_value());
  }
  OutboxItem Row(std::string_view id) {
    auto r = sql_->Get(bg_, id);
    EXPECT_THAT(r, IsOk());
    return r.value_or(OutboxItem{});
  }
  // For passes that must succeed, which includes those where a single send fails. A refused mark
  // ends the pass with an error, so those tests call ProcessPending themselves.
  void Pass(Worker& w) {
    Status st = w.ProcessPending(bg_);
    ASSERT_THAT(st, IsOk());
  }

  std::shared_ptr<SQLOutboxStore> sql_ = NewSQLOutboxStore(&store());
  std::shared_ptr<FlakyOutbox> outbox_ = std::make_shared<FlakyOutbox>(sql_);
  std::shared_ptr<FakeMailer> mailer_ = std::make_shared<FakeMailer>();
  ManualClock clock_{kT0};
};

TEST(Backoff, DoublesUpToTheCap) {
  EXPECT_EQ(BackoffDuration(60s, 1), 60s);
  EXPECT_EQ(BackoffDuration(60s, 2), 120s);
  EXPECT_EQ(BackoffDuration(60s, 5), 960s);
  EXPECT_EQ(BackoffDuration(60s, 11), 60s * 1024);
  EXPECT_EQ(BackoffDuration(60s, 40), 60s * 1024);
}

TEST_F(WorkerTest, SendsRendersAndMarks) {
  Queue("m_a", "a@x.test");
  // Created a second after the clock's time and still handled in this pass: creation time does not
  // hold back a mail without attempts.
  Queue("m_b", "b@x.test", kT0 + 1s, "no_such_template");
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_,
           {WithDefaultFrom("Ops <ops@x.test>")});
  Pass(w);
  ASSERT_EQ(mailer_->Count(), 1u);
  EXPECT_EQ(mailer_->sent[0].From, "Ops <ops@x.test>");
  EXPECT_EQ(mailer_->sent[0].Subject, "[brimoth] New device added");
  EXPECT_NE(mailer_->sent[0].HTML.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(Row("m_a").Status, "sent");
  EXPECT_EQ(Row("m_a").SentAt, kT0);

  // A key missing from the table fails for good at once, and nothing is sent.
  OutboxItem bad = Row("m_b");
  EXPECT_EQ(bad.Status, "failed");
  EXPECT_EQ(bad.Attempts, 1);
  EXPECT_EQ(bad.LastError, "mail: unknown template: \"no_such_template\"");

  Worker plain(outbox_, mailer_, testing::TestSettings(), clock_, {WithDefaultFrom("")});
  Queue("m_c", "c@x.test");
  Pass(plain);
  EXPECT_EQ(mailer_->sent.back().From, "brimoth <help@example.test>");
}

TEST_F(WorkerTest, RetriesAfterTheBackoffAndGivesUpAtTheSixthFailure) {
  Queue("m_1", "a@x.test");
  mailer_->fail = [](const Message&) { return true; };
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  Pass(w);  // attempt 1 at T0
  EXPECT_EQ(Row("m_1").Attempts, 1);
  EXPECT_EQ(Row("m_1").Status, "queued");
  EXPECT_EQ(Row("m_1").LastError, "mail: send failed: peer said no");

  // One second short of the first wait; at exactly 60 s the mail is due.
  clock_.Set(kT0 + 59s);
  Pass(w);
  EXPECT_EQ(mailer_->Count(), 1u);  // held back
  clock_.Set(kT0 + 60s);
  Pass(w);
  EXPECT_EQ(mailer_->Count(), 2u);
  EXPECT_EQ(Row("m_1").Attempts, 2);

  // Waits of 120, 240, 480 s; the sixth failure is final.
  Time t = kT0 + 60s;
  // The wait doubles from 120 s, the one after attempt 2, up to 960 s, the one after attempt 5.
  // Attempts 3 to 6 thus fall at 180, 420, 900 and 1860 s after T0.
  for (auto wait : {120s, 240s, 480s, 960s}) {
    t += wait;
    clock_.Set(t - 1s);
    Pass(w);
    clock_.Set(t);
    Pass(w);
  }
  EXPECT_EQ(mailer_->Count(), 6u);
  OutboxItem row = Row("m_1");
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Attempts, 6);
  // A day is longer than any of these waits, so it is the final status that keeps the mail back.
  clock_.Set(t + 24h);
  Pass(w);
  EXPECT_EQ(mailer_->Count(), 6u);
}

TEST_F(WorkerTest, AfterARestartTheStoredTimesRule) {
  Queue("m_tried", "a@x.test", kT0 - 1h);
  Queue("m_never_marked", "b@x.test", kT0 - 1h);
  // m_tried has a stored attempt time and is due at T0 + 60 s. m_never_marked has the zero time,
  // which the worker reads as none, so its wait ended 60 s after creation, nearly an hour ago.
  ASSERT_TRUE(sql_->MarkFailed(bg_, "m_tried", 1, "x", false, kT0).has_value());
  ASSERT_TRUE(sql_->MarkFailed(bg_, "m_never_marked", 1, "x", false, Time{}).has_value());

  // A new process: no memory of either.
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  Pass(w);
  // Without a stored attempt time the wait counts from creation, long past.
  EXPECT_EQ(mailer_->To(), (std::vector<std::string>{"b@x.test"}));
  clock_.Set(kT0 + 60s);
  Pass(w);
  EXPECT_EQ(mailer_->To(), (std::vector<std::string>{"b@x.test", "a@x.test"}));
}

TEST_F(WorkerTest, ANeverStoredFailureIsRetriedAtOnce) {
  Queue("m_1", "a@x.test");
  int calls = 0;
  mailer_->fail = [&](const Message&) { return calls++ == 0; };
  outbox_->failMarkFailed = 1;
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  EXPECT_FALSE(w.ProcessPending(bg_).has_value());  // the refused mark ends the pass
  EXPECT_EQ(Row("m_1").Attempts, 0);                // the failure could not be recorded
  // The clock has not moved since the failure at T0, so a back-off would show here as a missing
  // second send.
  Pass(w);  // 0 stored attempts: never held back by the remembered time
  EXPECT_EQ(mailer_->Count(), 2u);
  EXPECT_EQ(Row("m_1").Status, "sent");
}

TEST_F(WorkerTest, AFailedMarkSentNeverSendsTheMailAgain) {
  Queue("m_1", "a@x.test");
  outbox_->failMarkSent = 2;
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  // The mail goes out in this pass and its mark is refused. The next two passes retry just the
  // mark, with the delivery time kept from this one.
  EXPECT_FALSE(w.ProcessPending(bg_).has_value());
  EXPECT_EQ(Row("m_1").Status, "queued");
  clock_.Set(kT0 + 10s);
  EXPECT_FALSE(w.ProcessPending(bg_).has_value());  // the mark fails again
  clock_.Set(kT0 + 20s);
  Pass(w);
  EXPECT_EQ(mailer_->Count(), 1u);
  // Three marks for one send: two refused, one stored.
  EXPECT_EQ(outbox_->markSentCalls.load(), 3);
  OutboxItem row = Row("m_1");
  EXPECT_EQ(row.Status, "sent");
  EXPECT_EQ(row.SentAt, kT0);  // when it really went out
}

TEST_F(WorkerTest, OnePassTakesFiftyAndStopsWhenTheContextEnds) {
  for (int i = 0; i < 51; ++i) {
    // Ids run from m_100 to m_150, each created a second after the one before, so the limit of 50
    // leaves out m_150, the newest.
    Queue("m_" + std::to_string(100 + i), "u" + std::to_string(i) + "@x.test", kT0 + i * 1s);
  }
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_);
  Pass(w);
  EXPECT_EQ(mailer_->Count(), 50u);
  EXPECT_EQ(Row("m_150").Status, "queued");
  Pass(w);
  EXPECT_EQ(Row("m_150").Status, "sent");

  Queue("m_x", "x@x.test");
  Queue("m_y", "y@x.test", kT0 + 1s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // m_x is older and goes first; its send cancels the context but still ends normally. The pass
  // stops at the check before m_y, which makes 50 + 1 + 1 = 52 mails.
  mailer_->onSend = [c = cancel](const Context&) { c(); };
  Status st = w.ProcessPending(ctx);
  ASSERT_THAT(st, ErrorIs(ErrCanceled));
  EXPECT_EQ(mailer_->Count(), 52u);  // m_y waits for a later pass
  EXPECT_EQ(Row("m_y").Status, "queued");
}

TEST_F(WorkerTest, RunPassesAtOnceThenOnEveryTick) {
  LogCapture log;
  Logger logger = log.logger();
  Worker nothing(nullptr, mailer_, testing::TestSettings(), clock_);
  // Run checks this itself before its first pass and returns, where a failing pass would just be
  // logged on every tick.
  EXPECT_THAT(nothing.Run(bg_), ErrorMessage("mail: store and mailer must not be nil"));
  EXPECT_THAT(nothing.ProcessPending(bg_), ErrorMessage("mail: worker store or mailer is nil"));

  Queue("m_1", "a@x.test");
  Worker w(outbox_, mailer_, testing::TestSettings(), clock_, {WithLogger(logger)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] {
    Status st = w.Run(c);
    EXPECT_THAT(st, ErrorIs(ErrCanceled));
  });
  // Polls for about 10 s at most, as the worker runs on another thread, and gives false instead of
  // hanging when the mail does not come.
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 1000 && mailer_->Count() < n; ++i) std::this_thread::sleep_for(10ms);
    return mailer_->Count() >= n;
  };
  // The clock has not moved, so this mail comes from the pass at the start.
  EXPECT_TRUE(waitFor(1));
  Queue("m_2", "b@x.test");
  // The ticker exists once the first pass is over; move time until the next pass picks m_2 up.
  for (int i = 0; i < 1000 && mailer_->Count() < 2; ++i) {
    clock_.Advance(10s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mailer_->Count(), 2u);
  cancel();
  // The thread uses w by reference, so it must end before w does.
  run.join();

  auto [done, stop] = WithCancel(Context::Background());
  stop();
  // The context ended before the call, so Run returns its error without a pass.
  EXPECT_THAT(w.Run(done), ErrorIs(ErrCanceled));
}

// End to end: an appended entry's notifications are queued for both owners, delivered to the
// real mail API peer once each; a 500 is retried 60 s later.
TEST_F(WorkerTest, TrustEntryMailsReachTheMailAPIOnce) {
  auto peer = testing::MailPeer::Start();
  ASSERT_THAT(peer, IsOk());
  Sql("INSERT INTO users (id, email, email_verified, locale) VALUES "
      "('u1', 'one@x.test', true, 'en'), ('u2', 'two@x.test', true, 'ko'), "
      "('u3', 'gone@x.test', true, 'en')");
  Sql("UPDATE users SET deleted_at = now() WHERE id = 'u3'");
  Sql("INSERT INTO workspaces (id, name) VALUES ('ws1', 'w')");
  Sql("INSERT INTO workspace_members (workspace_id, user_id, role) VALUES "
      "('ws1', 'u1', 'owner'), ('ws1', 'u2', 'owner'), ('ws1', 'u3', 'owner')");
  auto notifier = NewStoreTrustNotifier(&store(), testing::TestSettings());
  Status st = notifier->EnqueueTrustEntry(
      bg_, "ws1",
      R"({"kind":"add_node","ts":"2026-01-01T00:00:00Z","signer":{"type":"device","id":"dev_1"},)"
      R"("body":{"node":{"hostname":"web-1"}}})");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 2);

  // One scripted reply: the first request gets the 500 and the later ones succeed.
  ASSERT_TRUE((*peer)->Script({testing::Step{.status = 500}}).has_value());
  auto resend = NewResendMailer(secret::Secret("k"), "ops@x.test", "unused",
                                {WithBaseURL((*peer)->BaseURL())});
  ASSERT_TRUE(resend.has_value());
  Worker w(outbox_, *resend, testing::TestSettings(), clock_);
  Pass(w);  // the first mail gets the 500
  clock_.Set(kT0 + 59s);
  Pass(w);
  clock_.Set(kT0 + 60s);
  // The retry is due now; the pass after it must find nothing left to send.
  Pass(w);
  Pass(w);
  auto reqs = (*peer)->Requests();
  ASSERT_TRUE(reqs.has_value());
  ASSERT_EQ(reqs->size(), 3u);
  int one = 0, two = 0;
  for (const auto& r : *reqs) {
    one += r.body.find(R"("to":["one@x.test"])") != std::string::npos;
    two += r.body.find(R"("to":["two@x.test"])") != std::string::npos;
  }
  // The 500 went to one of them; each then reached the API once, successfully.
  EXPECT_EQ(one + two, 3);
  EXPECT_TRUE((one == 2 && two == 1) || (one == 1 && two == 2)) << one << " " << two;
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE status = 'sent'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE status = 'sent' AND attempts = 1"), 1);
  // The third request is the retry, so the host name has come from the entry through storage and a
  // second rendering.
  EXPECT_NE((*reqs)[2].body.find("web-1"), std::string::npos);
}

// End to end: a failed MarkSent after the API accepted the mail sends nothing twice.
TEST_F(WorkerTest, FailedMarkSentSendsNothingTwiceToTheMailAPI) {
  auto peer = testing::MailPeer::Start();
  ASSERT_THAT(peer, IsOk());
  auto resend = NewResendMailer(secret::Secret("k"), "ops@x.test", "unused",
                                {WithBaseURL((*peer)->BaseURL())});
  ASSERT_TRUE(resend.has_value());
  Queue("m_1", "a@x.test");
  outbox_->failMarkSent = 1;
  Worker w(outbox_, *resend, testing::TestSettings(), clock_);
  // The passes come at 10, 20 and 30 s: the first sends and loses its mark, the second just marks,
  // the third finds nothing to do. Their results are dropped because the first one fails on
  // purpose.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10s);
    (void)w.ProcessPending(bg_);
  }
  auto reqs = (*peer)->Requests();
  ASSERT_TRUE(reqs.has_value());
  EXPECT_EQ(reqs->size(), 1u);
  EXPECT_EQ(Row("m_1").Status, "sent");
}

}  // namespace
}  // namespace brimoth::mail
