/*
 * Runs SQLOutboxStore against the database that StoreTest provides. The tests write through the
 * outbox, or with plain SQL where many rows are needed, and read back through Get and ListPending.
 * Count looks at the table directly where an item cannot show the difference, such as NULL against
 * an empty string.
 */
#include "src/central/mail/outbox.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::mail {
namespace {

using namespace std::chrono_literals;

// Must lie before the real current time, because one test tells a filled-in creation time from
// this one by comparing the two.
const Time kNow = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

// Passing Time{} for created, or an empty id, makes the store fill that field in.
OutboxItem Item(std::string id, Time created = kNow) {
  OutboxItem it;
  it.ID = std::move(id);
  it.ToEmail = "u@x.test";
  it.Template = "device_added";
  it.Locale = "en";
  it.Params = R"({"target_name":"laptop"})";
  it.CreatedAt = created;
  return it;
}

class OutboxTest : public store::testing::StoreTest {
 protected:
  std::vector<std::string> PendingIDs(int limit) {
    auto r = outbox_.ListPending(bg_, limit);
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> ids;
    // value_or turns a failed listing into an empty one, so the failure recorded above does not
    // lead to reading a result that is not there.
    for (const auto& it : r.value_or(std::vector<OutboxItem>{})) ids.push_back(it.ID);
    return ids;
  }
  OutboxItem MustGet(std::string_view id) {
    auto r = outbox_.Get(bg_, id);
    EXPECT_THAT(r, IsOk());
    return r.value_or(OutboxItem{});
  }

  SQLOutboxStore outbox_{&store()};
};

TEST_F(OutboxTest, EnqueueFillsIdAndTimeAndKeepsGivenOnes) {
  OutboxItem bare = Item("", Time{});
  // Status and Attempts are set to values a new row must not take over, to prove that Enqueue
  // drops them.
  bare.Status = "sent";  // ignored: every new row is queued
  bare.Attempts = 4;
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, bare).has_value());
  // The null transaction takes the same path as EnqueueNormal.
  ASSERT_TRUE(outbox_.Enqueue(bg_, nullptr, Item("m_given")).has_value());

  auto pending = outbox_.ListPending(bg_, 10);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 2u);
  // Picks the generated row by elimination, so the check does not depend on the listing order.
  const OutboxItem& made = (*pending)[0].ID == "m_given" ? (*pending)[1] : (*pending)[0];
  // Two characters of prefix and 24 hex digits.
  EXPECT_EQ(made.ID.size(), 26u);
  EXPECT_TRUE(made.ID.starts_with("m_"));
  // The search starts at index 2 to skip the prefix, whose "m" is not a hex digit.
  EXPECT_EQ(made.ID.find_first_not_of("0123456789abcdef", 2), std::string::npos) << made.ID;
  EXPECT_EQ(made.Status, "queued");
  EXPECT_EQ(made.Attempts, 0);
  EXPECT_GT(made.CreatedAt, kNow);                         // the current time, not the zero time
  EXPECT_EQ(made.Params, R"({"target_name": "laptop"})");  // the database's own rendering

  OutboxItem given = MustGet("m_given");
  EXPECT_EQ(given.CreatedAt, kNow);
  EXPECT_EQ(given.LastError, "");
  EXPECT_FALSE(given.SentAt.has_value());
  EXPECT_FALSE(given.LastAttemptedAt.has_value());

  // An ID is unique: a second row with it fails, and the server's error stays reachable through
  // As.
  Status dup = outbox_.EnqueueNormal(bg_, Item("m_given"));
  ASSERT_FALSE(dup.has_value());
  const auto* se = dup.error().As<db::ServerError>();
  ASSERT_NE(se, nullptr) << dup.error().Message();
  EXPECT_EQ(se->sqlstate, db::kUniqueViolation);
  EXPECT_NE(NewOutboxID(), NewOutboxID());
}

TEST_F(OutboxTest, EnqueueRidesOnTheCallersTransaction) {
  const Error abort = Error::New("abort");
  Status st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
    // The insert succeeds inside the transaction; the failure returned after it is what has to
    // remove the row again.
    BRIMOTH_RETURN_IF_ERROR(outbox_.Enqueue(bg_, &tx, Item("m_rolled_back")));
    return Fail(abort);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 0);

  st = store().Normal(bg_, [&](db::Tx& tx) { return outbox_.Enqueue(bg_, &tx, Item("m_kept")); });
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 1);
}

// m_old_failed is the oldest of the three queued rows, yet it comes last, because it has been
// attempted once. The sent and the permanently failed row are older still and must not appear.
TEST_F(OutboxTest, ListsQueuedOnlyNeverAttemptedFirstOldestFirst) {
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_old_failed", kNow - 1h)).has_value());
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_new", kNow - 1min)).has_value());
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_older", kNow - 2min)).has_value());
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_sent", kNow - 3h)).has_value());
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_failed", kNow - 3h)).has_value());
  ASSERT_TRUE(outbox_.MarkFailed(bg_, "m_old_failed", 1, "boom", false, kNow - 30min).has_value());
  ASSERT_TRUE(outbox_.MarkSent(bg_, "m_sent", kNow).has_value());
  ASSERT_TRUE(outbox_.MarkFailed(bg_, "m_failed", 6, "boom", true, kNow).has_value());

  EXPECT_EQ(PendingIDs(50), (std::vector<std::string>{"m_older", "m_new", "m_old_failed"}));
  // The limit applies after the ordering, so it drops the attempted row.
  EXPECT_EQ(PendingIDs(2), (std::vector<std::string>{"m_older", "m_new"}));
}

TEST_F(OutboxTest, LimitsOutsideTheRangeBecomeFifty) {
  // 1001 rows make the outcomes distinct: an unchecked limit of 1001 would return them all, a
  // clamped one 1000, and the fallback 50. The status is not given, so the column's default must
  // be the queued one.
  Sql("INSERT INTO mail_outbox (id, to_email, template, locale, params, created_at) "
      "SELECT 'm_' || g, 'u@x.test', 'device_added', 'en', '{}', now() "
      "FROM generate_series(1, 1001) g");
  for (int limit : {0, -1, 1001}) EXPECT_EQ(PendingIDs(limit).size(), 50u) << limit;
  EXPECT_EQ(PendingIDs(1000).size(), 1000u);
  EXPECT_EQ(PendingIDs(1).size(), 1u);
}

TEST_F(OutboxTest, MarksKeepWhatTheyShould) {
  ASSERT_TRUE(outbox_.EnqueueNormal(bg_, Item("m_1")).has_value());
  // An empty error and the zero time are both to be stored as NULL.
  ASSERT_TRUE(outbox_.MarkFailed(bg_, "m_1", 2, "", false, Time{}).has_value());
  OutboxItem it = MustGet("m_1");
  EXPECT_EQ(it.Attempts, 2);
  EXPECT_EQ(it.LastError, "");
  EXPECT_FALSE(it.LastAttemptedAt.has_value());
  // Get reads NULL and an empty string alike, so only the table can tell which one was stored.
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE last_error IS NULL"), 1);

  // A second mark is possible because the first was not permanent and left the row queued.
  ASSERT_TRUE(outbox_.MarkFailed(bg_, "m_1", 3, "mail: send failed", false, kNow).has_value());
  it = MustGet("m_1");
  EXPECT_EQ(it.Status, "queued");
  EXPECT_EQ(it.LastError, "mail: send failed");
  EXPECT_EQ(it.LastAttemptedAt, kNow);

  ASSERT_TRUE(outbox_.MarkSent(bg_, "m_1", kNow + 1h).has_value());
  it = MustGet("m_1");
  EXPECT_EQ(it.Status, "sent");
  // Sending clears the error but keeps the attempts and the last attempt time from the earlier
  // failure.
  EXPECT_EQ(it.Attempts, 3);
  EXPECT_EQ(it.LastError, "");
  EXPECT_EQ(it.SentAt, kNow + 1h);
  EXPECT_EQ(it.LastAttemptedAt, kNow);

  // Marking a row that does not exist changes nothing and still succeeds, whereas Get reports it
  // as ErrNoRows.
  EXPECT_TRUE(outbox_.MarkSent(bg_, "m_missing", kNow).has_value());
  EXPECT_TRUE(outbox_.MarkFailed(bg_, "m_missing", 1, "x", true, kNow).has_value());
  auto missing = outbox_.Get(bg_, "m_missing");
  ASSERT_THAT(missing, ErrorIs(db::ErrNoRows));
  EXPECT_THAT(missing, ErrorMessage(::testing::StartsWith("mail: get outbox item: ")));
}

}  // namespace
}  // namespace brimoth::mail
