/*
 * Checks in two layers how a trust entry or a single mail becomes outbox items. The first fixture
 * joins a real notifier to two in-memory fakes, so a test can read the exact items handed to
 * storage and see whether storage was asked at all. The second runs the notifier over a test
 * database, where the choice of owners and the rollback are real. One helper builds the entries
 * for both.
 */
#include "src/central/mail/trust_notify.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "src/base/testing/matchers.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/testing/forwarding_outbox.hpp"
#include "src/central/mail/testing/settings.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::mail {
namespace {

// Splices its arguments in unescaped: `kind` lands between quotes, while `body` and `signer` must
// be complete JSON values. A case can therefore pass a quoted string as a body that is no object.
std::string Entry(std::string_view kind, std::string_view body,
                  std::string_view signer = R"({"type":"device","id":"dev_1"})") {
  return std::string(
             R"({"v":1,"ws":"ws1","seq":2,"prev":"p","ts":"2026-01-02T03:04:05Z","kind":")") +
         std::string(kind) + R"(","body":)" + std::string(body) + R"(,"signer":)" +
         std::string(signer) + R"(,"sig":"s"})";
}

class CountingOwners final : public OwnerLookup {
 public:
  Result<std::vector<Recipient>> WorkspaceOwners(const Context&, std::string_view) override {
    ++calls;
    return owners;
  }
  int calls = 0;
  std::vector<Recipient> owners{{"o@x.test", "en"}};
};

// Keeps the items of one call together as a batch, so one call with all mails can be told from a
// call per mail.
class RecordingEnqueuer final : public Enqueuer {
 public:
  Status EnqueueAll(const Context&, const std::vector<OutboxItem>& items) override {
    ++calls;
    batches.push_back(items);
    return Ok();
  }
  int calls = 0;
  std::vector<std::vector<OutboxItem>> batches;
};

// Refuses the n-th enqueue on a caller's transaction.
class RefusingOutbox final : public testing::ForwardingOutbox {
 public:
  // `refuse` counts from 1, since n_ goes up before the comparison: with 2 the first insert goes
  // through, the second fails and a third would pass again.
  RefusingOutbox(std::shared_ptr<OutboxStore> inner, int refuse)
      : ForwardingOutbox(std::move(inner)), refuse_(refuse) {}
  Status Enqueue(const Context& c, db::Tx* tx, const OutboxItem& it) override {
    if (++n_ == refuse_) return Fail(Error::New("insert refused"));
    return inner_->Enqueue(c, tx, it);
  }

 private:
  int refuse_;
  int n_ = 0;
};

std::string Param(const std::string& json, std::string_view name) {
  auto v = boost::json::parse(json);
  const auto* m = v.as_object().if_contains(name);
  return m == nullptr ? "" : std::string(m->as_string());
}

class TrustNotifyTest : public ::testing::Test {
 protected:
  // n_ is built from these two, so they must be declared before it. Sharing them lets a test
  // change the owners or read the batches afterwards.
  std::shared_ptr<CountingOwners> owners_ = std::make_shared<CountingOwners>();
  std::shared_ptr<RecordingEnqueuer> enq_ = std::make_shared<RecordingEnqueuer>();
  TrustNotifier n_{owners_, enq_, testing::TestSettings()};
};

TEST_F(TrustNotifyTest, EachKindGivesItsMailAndTarget) {
  struct Case {
    std::string_view kind;
    std::string body;
    std::string_view tmpl;
    std::string target;
  };
  // revoke_device must take device_id although a device name is there as well, and a body that is
  // no object gives an empty target without losing the mail. In the last case the whole name is
  // replaced, not a part of it.
  for (const Case& c : {
           Case{"genesis", R"({"root_device":{"name":"Phone"}})", "device_added", "Phone"},
           Case{"add_device", R"({"device":{"id":"d2","name":"Laptop"}})", "device_added",
                "Laptop"},
           Case{"revoke_device", R"({"device_id":"dev_9","device":{"name":"No"}})",
                "device_revoked", "dev_9"},
           Case{"add_node", R"({"node":{"hostname":"web-1"}})", "node_added", "web-1"},
           Case{"remove_node", R"({"node_id":"n_7"})", "node_removed", "n_7"},
           Case{"rotate_recovery", R"({"recovery_pub":"x"})", "recovery_rotated", ""},
           Case{"add_node", R"("not an object")", "node_added", ""},
           Case{"add_device", R"({"device":{"name":"My token box"}})", "device_added",
                "[REDACTED]"},
       }) {
    // Without this, batches[0] below would still be the first case's mail.
    enq_->batches.clear();
    Status st = n_.EnqueueTrustEntry(Context::Background(), "ws1", Entry(c.kind, c.body));
    ASSERT_THAT(st, IsOk()) << c.kind;
    ASSERT_EQ(enq_->batches.size(), 1u) << c.kind;
    const OutboxItem& it = enq_->batches[0][0];
    EXPECT_EQ(it.Template, c.tmpl) << c.kind;
    EXPECT_EQ(it.ToEmail, "o@x.test");
    EXPECT_EQ(it.Locale, "en");
    EXPECT_EQ(it.ID, "");
    EXPECT_EQ(Param(it.Params, "target_name"), c.target) << c.kind << " " << it.Params;
    EXPECT_EQ(Param(it.Params, "occurred_at"), "2026-01-02T03:04:05Z");
    EXPECT_EQ(Param(it.Params, "detail"), "device dev_1");
    EXPECT_EQ(Param(it.Params, "support_mail"), "help@example.test");
  }
  EXPECT_EQ(Param(enq_->batches[0][0].Params, "client_ip"), "");
}

TEST_F(TrustNotifyTest, KindsWithoutMailReadNothing) {
  for (std::string_view kind : {"set_node", "set_approver", "future_kind"}) {
    ASSERT_TRUE(n_.EnqueueTrustEntry(Context::Background(), "ws1", Entry(kind, "{}")).has_value());
  }
  EXPECT_EQ(owners_->calls, 0);
  EXPECT_EQ(enq_->calls, 0);

  Status st = n_.EnqueueTrustEntry(Context::Background(), "ws1", "not json");
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("trust notifier: parse entry: ")));
  EXPECT_EQ(owners_->calls, 0);

  // A workspace without owners is a success, and the enqueuer is not called even with an empty
  // list.
  owners_->owners.clear();
  ASSERT_TRUE(
      n_.EnqueueTrustEntry(Context::Background(), "ws1", Entry("genesis", "{}")).has_value());
  EXPECT_EQ(enq_->calls, 0);
}

TEST_F(TrustNotifyTest, EnqueueMailQueuesOneAsGiven) {
  // The parameters name no contact and must still arrive unchanged: the one from the settings is
  // added to trust mails, not here.
  ASSERT_TRUE(n_.EnqueueMail(Context::Background(), "a@x.test", "account_delete_scheduled", "ko",
                             R"({"occurred_at":"t"})")
                  .has_value());
  ASSERT_EQ(enq_->batches.size(), 1u);
  ASSERT_EQ(enq_->batches[0].size(), 1u);
  EXPECT_EQ(enq_->batches[0][0].Template, "account_delete_scheduled");
  EXPECT_EQ(enq_->batches[0][0].Params, R"({"occurred_at":"t"})");
}

class TrustNotifyStoreTest : public store::testing::StoreTest {
 protected:
  // ws1 has two live owners (u1, u2), a soft-deleted owner (u3) and a live viewer (u4), so two
  // mails are right. The membership of u3 stays, so the lookup has to heed the deletion on the
  // user row.
  void SetUp() override {
    StoreTest::SetUp();
    Sql("INSERT INTO users (id, email, email_verified, locale) VALUES "
        "('u1', 'one@x.test', true, 'en'), ('u2', 'two@x.test', true, 'ko'), "
        "('u3', 'gone@x.test', true, 'en'), ('u4', 'viewer@x.test', true, 'en')");
    Sql("UPDATE users SET deleted_at = now() WHERE id = 'u3'");
    Sql("INSERT INTO workspaces (id, name) VALUES ('ws1', 'w'), ('ws2', 'empty')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id, role) VALUES "
        "('ws1', 'u1', 'owner'), ('ws1', 'u2', 'owner'), ('ws1', 'u3', 'owner'), "
        "('ws1', 'u4', 'viewer'), ('ws2', 'u3', 'owner')");
  }
};

TEST_F(TrustNotifyStoreTest, LiveOwnersGetOneMailEachInTheirLanguage) {
  auto n = NewStoreTrustNotifier(&store(), testing::TestSettings());
  ASSERT_TRUE(n->EnqueueTrustEntry(bg_, "ws1", Entry("rotate_recovery", "{}")).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 2);
  EXPECT_EQ(
      Count("SELECT count(*) FROM mail_outbox WHERE to_email = 'one@x.test' AND locale = 'en' "
            "AND template = 'recovery_rotated'"),
      1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM mail_outbox WHERE to_email = 'two@x.test' AND locale = 'ko'"), 1);
  EXPECT_EQ(Count("SELECT count(DISTINCT params::text) FROM mail_outbox"), 1);

  // Only a soft-deleted owner: nothing queued, no error.
  ASSERT_TRUE(n->EnqueueTrustEntry(bg_, "ws2", Entry("genesis", "{}")).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 2);
}

TEST_F(TrustNotifyStoreTest, AllOwnersMailsOrNone) {
  // The insert for the first owner succeeds and the second is refused, so a count of 0 proves a
  // rollback. With a single owner the refusal would never come.
  auto outbox = std::make_shared<RefusingOutbox>(NewSQLOutboxStore(&store()), 2);
  TrustNotifier n(NewStoreOwners(&store()), NewStoreEnqueuer(&store(), outbox),
                  testing::TestSettings());
  Status st = n.EnqueueTrustEntry(bg_, "ws1", Entry("genesis", R"({"root_device":{"name":"P"}})"));
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("trust notifier: enqueue: ")));
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 0);
}

}  // namespace
}  // namespace brimoth::mail
