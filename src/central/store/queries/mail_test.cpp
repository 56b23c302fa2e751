/*
 * Checks the outbox statements by writing rows in one transaction and reading them back in
 * another. The fixture's helpers give each statement a transaction of its own and use times
 * derived from one fixed moment, which makes list orders and retry delays exact. The tests follow
 * a row from queued to sent or failed, then cover which rows are listed and in what order. The
 * last two look beneath the typed methods, at a query plan and at the affected-row count of a
 * guarded update.
 */
#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/queries/queries.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::queries {
namespace {

using namespace std::chrono_literals;

class MailQueriesTest : public store::testing::StoreTest {
 protected:
  Time now_ = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

  EnqueueMailParams Mail(std::string id, Time created) {
    return {std::move(id),
            "to@example.com",
            "node_key_expiring",
            "en",
            db::Json{R"({"node_id": "n_1"})"},
            db::Timestamp::At(created)};
  }
  Status Enqueue(const EnqueueMailParams& p) {
    return store().Normal(bg_, [&](db::Tx& tx) { return New(tx).EnqueueMail(bg_, p); });
  }
  // The assign macro returns from the callback, not from Get, so a read error first passes through
  // the transaction and is handed on here with the prefix added on the way.
  Result<MailOutbox> Get(std::string_view id) {
    MailOutbox out;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(out, New(tx).GetMailByID(bg_, id));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
  // A failed read records a test failure and still returns what was gathered, so the caller's
  // comparison runs either way.
  std::vector<std::string> QueuedIDs(std::int32_t limit) {
    std::vector<std::string> ids;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(auto rows, New(tx).ListQueuedMail(bg_, limit));
      for (const auto& m : rows) ids.push_back(m.ID);
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
    return ids;
  }
  // The attempt is stamped now_, while Sent stamps one second later, so a test can tell which call
  // wrote which time.
  Status Failed(std::string id, std::string status, std::int32_t attempts, db::NullText err) {
    return store().Normal(bg_, [&](db::Tx& tx) {
      return New(tx).MarkMailFailed(bg_, {id, status, attempts, err, db::Timestamp::At(now_)});
    });
  }
  Status Sent(std::string id) {
    return store().Normal(bg_, [&](db::Tx& tx) {
      return New(tx).MarkMailSent(bg_, {id, db::Timestamp::At(now_ + 1s)});
    });
  }
};

TEST_F(MailQueriesTest, EnqueuedRowReadsBackWhole) {
  ASSERT_TRUE(Enqueue(Mail("m_1", now_)));
  auto m = Get("m_1");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->ID, "m_1");
  EXPECT_EQ(m->ToEmail, "to@example.com");
  EXPECT_EQ(m->Template, "node_key_expiring");
  EXPECT_EQ(m->Locale, "en");
  EXPECT_EQ(m->Params.text, R"({"node_id": "n_1"})");
  EXPECT_EQ(m->Status, "queued");
  EXPECT_EQ(m->Attempts, 0);
  EXPECT_FALSE(m->LastError.valid);
  EXPECT_EQ(m->CreatedAt, db::Timestamp::At(now_));
  EXPECT_FALSE(m->SentAt.valid);
  EXPECT_FALSE(m->LastAttemptedAt.valid);
}

TEST_F(MailQueriesTest, MissingRowIsTheNoRowErrorThroughTheTransaction) {
  auto m = Get("m_nope");
  ASSERT_THAT(m, ErrorIs(db::ErrNoRows));
  // The message gains a prefix, yet the error still matches db::ErrNoRows, so callers can test for
  // it outside the transaction.
  EXPECT_THAT(m, ErrorMessage(::testing::StartsWith("store: transaction callback: ")));
  EXPECT_TRUE(QueuedIDs(10).empty());
  EXPECT_TRUE(Sent("m_nope"));  // marking a missing row is no error
  EXPECT_TRUE(Failed("m_nope", "failed", 1, {}));
}

// Untried mail comes first, the oldest leading: created 2 min ago, then 1 min ago. The row created
// 1 h ago comes last in spite of its age because it has a failed attempt. The limit of ten leaves
// room for the sent and failed rows, so they would show up if status were ignored.
TEST_F(MailQueriesTest, QueueListsFreshMailFirstAndOnlyQueuedRows) {
  ASSERT_TRUE(Enqueue(Mail("m_old_retried", now_ - 1h)));
  ASSERT_TRUE(Enqueue(Mail("m_new", now_ - 1min)));
  ASSERT_TRUE(Enqueue(Mail("m_older_new", now_ - 2min)));
  ASSERT_TRUE(Enqueue(Mail("m_sent", now_ - 3h)));
  ASSERT_TRUE(Enqueue(Mail("m_failed", now_ - 3h)));
  ASSERT_TRUE(Failed("m_old_retried", "queued", 1, db::NullText::Of("timeout")));
  ASSERT_TRUE(Sent("m_sent"));
  ASSERT_TRUE(Failed("m_failed", "failed", 5, db::NullText::Of("rejected")));

  EXPECT_EQ(QueuedIDs(10), (std::vector<std::string>{"m_older_new", "m_new", "m_old_retried"}));
  EXPECT_EQ(QueuedIDs(1), std::vector<std::string>{"m_older_new"});  // limit after ordering
}

TEST_F(MailQueriesTest, DuplicateIdFailsAndLeavesTheFirstRow) {
  ASSERT_TRUE(Enqueue(Mail("mail_keyexp_n_1_1767225600", now_)));
  // Differs from the first mail in address and time, so reading back the first values proves that
  // the conflict did not overwrite the row.
  auto second = Mail("mail_keyexp_n_1_1767225600", now_ + 1h);
  second.ToEmail = "other@example.com";
  auto st = Enqueue(second);
  ASSERT_FALSE(st);
  EXPECT_EQ(db::SqlState(st.error()), db::kUniqueViolation);
  auto m = Get("mail_keyexp_n_1_1767225600");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ToEmail, "to@example.com");
  EXPECT_EQ(m->CreatedAt, db::Timestamp::At(now_));
}

TEST_F(MailQueriesTest, MarksChangeOnlyQueuedRows) {
  ASSERT_TRUE(Enqueue(Mail("m_1", now_)));
  ASSERT_TRUE(Failed("m_1", "queued", 2, db::NullText::Of("busy")));
  ASSERT_TRUE(Sent("m_1"));
  auto m = Get("m_1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, "sent");
  EXPECT_EQ(m->Attempts, 2);  // delivery keeps the count
  EXPECT_FALSE(m->LastError.valid);
  EXPECT_EQ(m->SentAt, db::Timestamp::At(now_ + 1s));
  EXPECT_EQ(m->LastAttemptedAt, db::Timestamp::At(now_));
  // "sent" is final: a late failure of either kind changes nothing, and is no error.
  ASSERT_TRUE(Failed("m_1", "queued", 3, db::NullText::Of("late")));
  ASSERT_TRUE(Failed("m_1", "failed", 3, db::NullText::Of("late")));
  // A read that fails yields an empty MailOutbox, which cannot equal the stored row, so the check
  // needs no separate test for success.
  EXPECT_EQ(Get("m_1").value_or(MailOutbox{}), *m);

  ASSERT_TRUE(Enqueue(Mail("m_2", now_)));
  ASSERT_TRUE(Failed("m_2", "failed", 3, db::NullText::OrNull("")));
  m = Get("m_2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, "failed");
  EXPECT_EQ(m->Attempts, 3);
  EXPECT_FALSE(m->LastError.valid);  // an empty error text is stored as NULL
  // So is "failed".
  ASSERT_TRUE(Sent("m_2"));
  ASSERT_TRUE(Failed("m_2", "queued", 4, db::NullText::Of("again")));
  EXPECT_EQ(Get("m_2").value_or(MailOutbox{}), *m);

  ASSERT_TRUE(Enqueue(Mail("m_3", now_)));
  // The table accepts no status called "lost". SQLSTATE 23514 is PostgreSQL's check violation, so
  // the refusal comes from the database and not from the C++ layer.
  auto bad = Failed("m_3", "lost", 4, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(db::SqlState(bad.error()), "23514");
}

// Due: every first attempt, from its creation on; a retry once base × 2^min(attempts − 1, 10) has
// passed since its last attempt, or its creation when that is missing. The longest due first.
TEST_F(MailQueriesTest, OnlyDueRowsAreListedTheLongestDueFirst) {
  struct Row {
    const char* id;
    Duration age;  // created this long before now
    int attempts;
    // Absent stores a NULL attempt time, so the delay counts from creation.
    std::optional<Duration> triedAgo;
  };
  // With a 60 s base, attempt 1 waits 60 × 2^0 = 60 s, attempt 5 waits 60 × 2^4 = 960 s, and 20
  // attempts are capped at 60 × 2^10 = 61440 s. Each waiting row is one second short of its delay.
  // m_untimed was created 600 s ago and waits 60 × 2^1 = 120 s, so it is 480 s overdue.
  for (const Row& r :
       {Row{"m_new", 1min, 0, {}}, Row{"m_future", -1min, 0, {}},
        Row{"m_once_due", 2h, 1, 60s},                                              // due just now
        Row{"m_once_waiting", 2h, 1, 59s}, Row{"m_fifth_due", 3h, 5, 961s},         // due 1 s ago
        Row{"m_fifth_waiting", 3h, 5, 959s}, Row{"m_capped_due", 40h, 20, 61440s},  // 60 s × 1024
        Row{"m_capped_waiting", 40h, 20, 61439s},
        Row{"m_untimed", 10min, 2, {}},  // 120 s after creation
        Row{"m_sent", 1h, 0, {}}}) {
    ASSERT_TRUE(Enqueue(Mail(r.id, now_ - r.age)));
    // Enqueue cannot set a count, so retries get theirs from a failure that keeps them queued. The
    // Failed helper does not fit here because it stamps now_ as the attempt time.
    if (r.attempts > 0) {
      ASSERT_TRUE(store().Normal(bg_, [&](db::Tx& tx) {
        return New(tx).MarkMailFailed(
            bg_, {r.id, "queued", r.attempts, db::NullText::Of("x"),
                  r.triedAgo ? db::Timestamp::At(now_ - *r.triedAgo) : db::Timestamp::Null()});
      }));
    }
  }
  // Created an hour ago and never tried, this row would head the due list if sent mail were not
  // filtered out.
  ASSERT_TRUE(Sent("m_sent"));
  // Lists what is due at now_ with a base of 60'000'000 microseconds, which is 60 s.
  auto due = [&](std::int32_t limit) {
    std::vector<std::string> ids;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(
          auto rows, New(tx).ListDueMail(bg_, {db::Timestamp::At(now_), 60'000'000, limit}));
      for (const auto& m : rows) ids.push_back(m.ID);
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
    return ids;
  };
  // Due 480 s, 60 s and 1 s ago, then two due just now, the older first; a first attempt is
  // never held back, even one queued by a clock ahead of this one.
  EXPECT_EQ(due(50), (std::vector<std::string>{"m_untimed", "m_new", "m_fifth_due", "m_capped_due",
                                               "m_once_due", "m_future"}));
  EXPECT_EQ(due(2), (std::vector<std::string>{"m_untimed", "m_new"}));
}

// The key-expiry check's look for an existing warning of a node and expiry is served by an
// index, not by reading the whole outbox.
TEST_F(MailQueriesTest, TheKeyExpiryLookUsesItsIndex) {
  // One row in ten has the key-expiry template, 2000 of 20000, and n_10 is among them. A table
  // this large makes a full read costly, so the planner has reason to pick an index; on a handful
  // of rows it would tend to read the whole table whatever indexes exist.
  Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, status) "
      "SELECT 'm_' || i, 'u' || i || '@x.test', "
      "CASE WHEN i % 10 = 0 THEN 'node_key_expiring' ELSE 'device_added' END, 'en', "
      "jsonb_build_object('node_id', 'n_' || i, 'key_expires_at', '2026-01-01T00:00:00Z'), 'sent' "
      "FROM generate_series(1, 20000) AS i");
  // Gives the planner current row counts and value spreads, so that the plan does not depend on
  // whether autovacuum has run yet.
  Sql("ANALYZE mail_outbox");
  std::string plan;
  ASSERT_TRUE(store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
    // Repeats the conditions of the outbox check inside ListExpiringNodesForMail with literal
    // values. A change to those conditions must be made here too, or the test goes on proving a
    // plan for the old query.
    BRIMOTH_ASSIGN_OR_RETURN(
        auto rows,
        tx.Query(bg_,
                 "EXPLAIN SELECT 1 FROM mail_outbox m WHERE m.template = 'node_key_expiring' "
                 "AND m.params ->> 'node_id' = 'n_10' "
                 "AND m.params ->> 'key_expires_at' = '2026-01-01T00:00:00Z'",
                 {}));
    // EXPLAIN returns the plan as text, one row per line. The lines are joined so that the index
    // name can be looked for in the whole plan and the plan printed on failure.
    while (rows.Next()) {
      std::string line;
      BRIMOTH_RETURN_IF_ERROR(rows.Scan(line));
      plan += line + "\n";
    }
    // Passes on an error that ended the loop early, so a cut-off plan fails here and is not
    // searched.
    return rows.Err();
  }));
  EXPECT_NE(plan.find("mail_outbox_key_expiry"), std::string::npos) << plan;
}

TEST_F(MailQueriesTest, AffectedRowCountIsZeroWhenTheGuardFails) {
  ASSERT_TRUE(Enqueue(Mail("m_1", now_)));
  // Both start at -1, which no row count can be, so the 0 expected below must come from the
  // statement.
  std::int64_t hit = -1, miss = -1;
  ASSERT_TRUE(store().Normal(bg_, [&](db::Tx& tx) -> Status {
    const db::Param sent[] = {"m_1", "sent"};
    const db::Param queued[] = {"m_1", "queued"};
    constexpr std::string_view kSql =
        "-- name: TestGuardedUpdate :execrows\n"
        "UPDATE mail_outbox SET attempts = attempts + 1 WHERE id = $1 AND status = $2";
    // The row is queued, so the guard on "sent" matches nothing; the next call, guarded by
    // "queued", changes the one row. The update leaves status alone, so neither call affects the
    // other's guard.
    BRIMOTH_ASSIGN_OR_RETURN(miss, kind::Affected(tx, bg_, kSql, sent));
    BRIMOTH_ASSIGN_OR_RETURN(hit, kind::Affected(tx, bg_, kSql, queued));
    return Ok();
  }));
  EXPECT_EQ(miss, 0);
  EXPECT_EQ(hit, 1);
}

}  // namespace
}  // namespace brimoth::queries
