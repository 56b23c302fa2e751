/*
 * Exercises the relay storage against a test database: rows go in through RelayRepository or raw
 * SQL and are read back through the repository. The fixture seeds two workspaces, a user who
 * belongs only to w_1, and one node in each workspace, and the cases build on these rows. Times
 * are passed in instead of being taken from the clock, so expiry and hour borders can be hit to
 * the microsecond. Two cases let several threads work on the same row, to show that a ticket is
 * consumed once and that no count is lost.
 */
#include "src/central/store/relay_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::store {
namespace {
namespace relay_repository_test {

using namespace std::chrono_literals;
using testing::Hash;

// Lies exactly on a full hour, so kNow plus anything under 1h stays in one usage hour and kNow -
// 1us already belongs to the hour before.
const Time kNow = FromUnixSeconds(1767261600);  // 2026-01-01T10:00:00Z

const Bytes kSid(16, 0x5a);

class RelayRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the inserts use the store.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one'), ('w_2', 'two')");
    Exec("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
    Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1')");
    // n_1 has a version and a key expiry, which the status and membership cases compare against;
    // n_2 sits in w_2, where u_1 is no member.
    Exec(
        "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, version, "
        "key_expires_at) VALUES "
        "('n_1', 'w_1', 'one', 'mh', '{}', '1.0', $1), ('n_2', 'w_2', 'two', 'mh', '{}', NULL, "
        "NULL)",
        {db::Timestamp::At(kNow + 24h)});
  }

  // Commits before it returns, so later repository calls, which run in transactions of their own,
  // see the rows. A failed assertion leaves only this helper, not the calling test.
  void Exec(std::string_view sql, std::vector<db::Param> args = {}) {
    auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg_, sql, args));
      return Ok();
    });
    ASSERT_THAT(st, IsOk());
  }
  void Ticket(std::string_view ticket, Time expires) {
    auto st = repo_.CreateTicket(bg_, Hash(ticket), "u_1", "n_1", kSid, expires);
    ASSERT_THAT(st, IsOk());
  }
  // Folds both counters into one number, up * 1000 + down, so 11 up and 22 down read as 11022.
  // This stays unambiguous only while the down count is below 1000.
  std::vector<std::pair<Time, std::int64_t>> Usage(std::string_view ws, Time from, Time to) {
    auto rows = repo_.GetUsage(bg_, ws, from, to);
    EXPECT_THAT(rows, IsOk());
    std::vector<std::pair<Time, std::int64_t>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.Hour.time, r.BytesUp * 1000 + r.BytesDown);
    }
    return out;
  }

  // Built before SetUp runs; it keeps just the address of the store, so no row is needed yet.
  RelayRepository repo_ = NewRelayRepository(store());
};

TEST_F(RelayRepositoryTest, TicketIsConsumedOnceAndOnlyBeforeItsExpiry) {
  const Time expires = kNow + 60s;
  Ticket("t_edge", expires);
  Ticket("t_ok", expires);

  // A ticket is already dead at its expiry instant, as `now` must be strictly earlier. The message
  // carries the transaction prefix because the refusal arises inside the callback.
  auto late = repo_.ConsumeTicket(bg_, Hash("t_edge"), expires);
  ASSERT_THAT(late, ErrorIs(ErrTicketNotFound));
  EXPECT_THAT(
      late, ErrorMessage(
                "store: transaction callback: store: ticket not found, expired, or already used"));

  // One microsecond is the finest step a PostgreSQL timestamp holds, so this is the last moment at
  // which the ticket can still be used.
  auto used = repo_.ConsumeTicket(bg_, Hash("t_ok"), expires - 1us);
  ASSERT_THAT(used, IsOk());
  EXPECT_EQ(used->TicketHash, Hash("t_ok"));
  EXPECT_EQ(used->UserID, "u_1");
  EXPECT_EQ(used->NodeID, "n_1");
  EXPECT_EQ(used->Sid, kSid);
  EXPECT_EQ(used->ExpiresAt, db::Timestamp::At(expires));
  EXPECT_EQ(used->UsedAt, db::Timestamp::At(expires - 1us));

  // kNow is well before the expiry, so only the earlier use can cause this refusal. The row must
  // also keep its first UsedAt.
  auto again = repo_.ConsumeTicket(bg_, Hash("t_ok"), kNow);
  ASSERT_THAT(again, ErrorIs(ErrTicketNotFound));
  auto stored = repo_.GetTicket(bg_, Hash("t_ok"));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->UsedAt, db::Timestamp::At(expires - 1us));

  // The edge ticket was not touched by the refused consumption.
  auto edge = repo_.GetTicket(bg_, Hash("t_edge"));
  ASSERT_TRUE(edge);
  EXPECT_FALSE(edge->UsedAt.valid);

  auto unknown = repo_.ConsumeTicket(bg_, Hash("t_never"), kNow);
  ASSERT_THAT(unknown, ErrorIs(ErrTicketNotFound));
}

TEST_F(RelayRepositoryTest, ConcurrentConsumptionsLetExactlyOneThrough) {
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    const std::string ticket = "t_race" + std::to_string(round);
    Ticket(ticket, kNow + 60s);
    std::atomic<int> ok{0}, refused{0};
    // Eight callers compete for one ticket. Any other error raises neither counter, so 1 and 7
    // together show that all eight calls ended in one of the two expected ways.
    testing::Race(8, [&](int) {
      auto r = repo_.ConsumeTicket(Context::Background(), Hash(ticket), kNow);
      if (r) {
        ++ok;
      } else if (r.error().Is(ErrTicketNotFound)) {
        ++refused;
      }
    });
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 7);
  }
}

TEST_F(RelayRepositoryTest, TicketsAreStoredOnlyAsDigests) {
  Ticket("t_1", kNow + 60s);
  // The node and expiry differ from the first ticket on purpose: the read below finds n_1, so a
  // repeated hash is rejected and does not overwrite the row.
  auto dup = repo_.CreateTicket(bg_, Hash("t_1"), "u_1", "n_2", kSid, kNow + 120s);
  ASSERT_FALSE(dup);
  EXPECT_EQ(db::SqlState(dup.error()), db::kUniqueViolation);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto first, repo_.GetTicket(bg_, Hash("t_1")));
  EXPECT_EQ(first.NodeID, "n_1");

  // A 43-character ticket text handed over in place of its digest is refused before any write.
  const std::string clear(43, 'A');
  auto raw = repo_.CreateTicket(bg_, ToBytes(clear), "u_1", "n_1", kSid, kNow + 60s);
  // IsError matches the error itself, without the prefix a transaction callback would add.
  ASSERT_THAT(raw, IsError(ErrTicketHashSize));

  auto missing = repo_.GetTicket(bg_, Hash("t_2"));
  ASSERT_THAT(missing, ErrorIs(ErrNotFound));
  // The driver's own no-row error must not show through; callers test for the store's ErrNotFound.
  EXPECT_FALSE(missing.error().Is(db::ErrNoRows));
}

TEST_F(RelayRepositoryTest, DeleteExpiredTicketsKeepsThoseExpiringAtTheCutOff) {
  Ticket("t_old_unused", kNow - 1us);
  Ticket("t_old_used", kNow - 1s);
  // Used at kNow - 2s, one second before its expiry, so the consumption succeeds and the clean-up
  // meets a used ticket too.
  ASSERT_TRUE(repo_.ConsumeTicket(bg_, Hash("t_old_used"), kNow - 2s));
  Ticket("t_at_cutoff", kNow);
  Ticket("t_fresh", kNow + 60s);

  ASSERT_TRUE(repo_.DeleteExpiredTickets(bg_, kNow));
  for (auto [ticket, kept] : {std::pair{"t_old_unused", false},
                              {"t_old_used", false},
                              {"t_at_cutoff", true},
                              {"t_fresh", true}}) {
    EXPECT_EQ(bool(repo_.GetTicket(bg_, Hash(ticket))), kept) << ticket;
  }
}

TEST_F(RelayRepositoryTest, UsageAddsUpPerWorkspaceAndUtcHour) {
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow + 15min, 1, 2));
  // Shares the 10:00 row with the call before: 1 + 10 up and 2 + 20 down give 11022 in the folded
  // form.
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow + 45min + 999ms, 10, 20));
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow + 1h, 3, 4));
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow + 2h + 59min, 5, 6));
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow + 3h, 7, 8));
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow - 1us, 9, 9));
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_2", kNow + 10min, 100, 100));

  using P = std::pair<Time, std::int64_t>;
  // The range 10:30 to 12:10 widens to the hours 10, 11 and 12. The writes at 13:00 and just
  // before 10:00 stay out, and so does the traffic of w_2.
  EXPECT_EQ(Usage("w_1", kNow + 30min, kNow + 2h + 10min),
            (std::vector<P>{{kNow, 11022}, {kNow + 1h, 3004}, {kNow + 2h, 5006}}));
  EXPECT_EQ(Usage("w_1", kNow - 1h, kNow - 1h), (std::vector<P>{{kNow - 1h, 9009}}));
  EXPECT_TRUE(Usage("w_1", kNow + 5h, kNow + 6h).empty());
  EXPECT_EQ(UsageHour(kNow + 59min + 59s), kNow);
}

TEST_F(RelayRepositoryTest, ConcurrentFlushesLoseNothing) {
  constexpr int kThreads = 8, kCalls = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        if (!repo_.RecordUsage(Context::Background(), "w_1", kNow + 1min, 1, 2)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = repo_.GetUsage(bg_, "w_1", kNow, kNow);
  ASSERT_TRUE(rows && rows->size() == 1u);
  // 8 threads with 10 calls each must leave 80 up and 160 down in a single row; a read followed by
  // a separate write could lose some of these additions.
  EXPECT_EQ((*rows)[0].BytesUp, kThreads * kCalls);
  EXPECT_EQ((*rows)[0].BytesDown, 2 * kThreads * kCalls);
}

TEST_F(RelayRepositoryTest, OverflowingDeltaFailsAndAddsNothing) {
  // Leaves room for 5 more, so adding 10 exceeds the 64-bit range. The down count alone would fit,
  // and its staying at 1 shows that the whole update was dropped.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 5;
  ASSERT_TRUE(repo_.RecordUsage(bg_, "w_1", kNow, big, 1));
  auto st = repo_.RecordUsage(bg_, "w_1", kNow, 10, 1);
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("store: transaction callback: ")));
  auto rows = repo_.GetUsage(bg_, "w_1", kNow, kNow);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].BytesUp, big);
  EXPECT_EQ((*rows)[0].BytesDown, 1);
}

TEST_F(RelayRepositoryTest, MembershipCoversRemovedNodesOfTheUsersWorkspacesOnly) {
  Exec("UPDATE nodes SET removed_at = $1 WHERE node_id = 'n_1'", {db::Timestamp::At(kNow)});
  auto m = repo_.CheckUserNodeMembership(bg_, "u_1", "n_1");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, (queries::CheckUserNodeMembershipRow{"n_1", "w_1", db::Timestamp::At(kNow + 24h),
                                                     db::Timestamp::At(kNow)}));

  // A node in a foreign workspace, an unknown node and an unknown user give the same ErrNotFound,
  // so a caller cannot tell them apart.
  for (auto [user, node] : {std::pair{"u_1", "n_2"}, {"u_1", "n_none"}, {"u_none", "n_1"}}) {
    auto r = repo_.CheckUserNodeMembership(bg_, user, node);
    ASSERT_THAT(r, ErrorIs(ErrNotFound)) << user << " " << node;
  }
}

TEST_F(RelayRepositoryTest, NodeStatusWritesReachRemovedNodes) {
  Exec("UPDATE nodes SET removed_at = $1 WHERE node_id = 'n_1'", {db::Timestamp::At(kNow)});
  // Reads the row afresh on each call, so every check sees the latest write. After a failed read
  // the test is already marked failed and an empty node stands in.
  auto node = [&] {
    auto n = repo_.GetNodeAnyStatus(bg_, "n_1");
    EXPECT_THAT(n, IsOk());
    return n.value_or(queries::Node{});
  };
  EXPECT_EQ(node().RemovedAt, db::Timestamp::At(kNow));

  ASSERT_TRUE(repo_.UpdateNodeLastSeen(bg_, "n_1", kNow + 1s));
  EXPECT_EQ(node().LastSeenAt, db::Timestamp::At(kNow + 1s));

  struct Case {
    std::optional<std::string> version;
    db::NullText want;
  };
  const Case cases[] = {{std::nullopt, db::NullText::Of("1.0")},  // no version keeps it
                        {"2.0", db::NullText::Of("2.0")},
                        {"", db::NullText::Of("")}};  // an empty one is stored as given
  // The cases share one row and build on each other: the nullopt case must run first, while the
  // version is still the seeded 1.0.
  for (const Case& c : cases) {
    ASSERT_TRUE(repo_.UpdateNodeStatus(bg_, "n_1", R"({"load": 1})", c.version, kNow + 2s));
    queries::Node n = node();
    EXPECT_EQ(n.Version, c.want);
    EXPECT_EQ(n.LastStatus.text, R"({"load": 1})");
    EXPECT_EQ(n.LastSeenAt, db::Timestamp::At(kNow + 2s));
  }

  // An update that matches no row succeeds without creating one, as the read afterwards shows.
  EXPECT_TRUE(repo_.UpdateNodeLastSeen(bg_, "n_none", kNow));
  EXPECT_TRUE(repo_.UpdateNodeStatus(bg_, "n_none", "{}", "1", kNow));
  auto missing = repo_.GetNodeAnyStatus(bg_, "n_none");
  ASSERT_THAT(missing, ErrorIs(ErrNotFound));
}

TEST_F(RelayRepositoryTest, WholeChainComesInSequenceOrder) {
  auto none = repo_.GetAllTrustEntries(bg_, "w_1");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // Inserted out of order, so rows returned in insertion order would fail the check below.
  for (std::int64_t seq : {2, 0, 1}) {
    Exec(
        "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
        "VALUES ('w_1', $1, $2, jsonb_build_object('seq', $1), 'k')",
        {seq, Hash(std::to_string(seq))});
  }
  // Reuses seq 0 in another workspace; it would show up as a fourth row if the read were not
  // limited to w_1.
  Exec(
      "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "VALUES ('w_2', 0, '\\x00', '{}', 'k')");
  auto rows = repo_.GetAllTrustEntries(bg_, "w_1");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].Seq, i);
    EXPECT_EQ((*rows)[i].Entry.text, R"({"seq": )" + std::to_string(i) + "}");
  }

  auto head = repo_.GetTrustHead(bg_, "w_1");
  ASSERT_THAT(head, IsOk());
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->Seq, 2);
  EXPECT_EQ((*head)->Hash, Hash("2"));
  // An empty chain is a success without a value, which keeps it apart from the failed read below.
  auto empty = repo_.GetTrustHead(bg_, "w_none");
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->has_value());

  // Makes the following reads fail in the database. It has to come last, since the chain cannot be
  // read under its old name afterwards.
  Exec("ALTER TABLE trust_entries RENAME TO trust_entries_gone");
  EXPECT_FALSE(repo_.GetTrustHead(bg_, "w_1"));
  auto broken = repo_.GetAllTrustEntries(bg_, "w_1");
  ASSERT_THAT(
      broken,
      ErrorMessage(::testing::StartsWith("store: transaction callback: get all trust entries: ")));
}

}  // namespace relay_repository_test
}  // namespace
}  // namespace brimoth::store
