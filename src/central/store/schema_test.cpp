// The schema as the embedded migrations build it, and the rules it enforces by itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/central/store/migrations.hpp"
#include "src/central/store/testing/store_testing.hpp"
#include "src/db/migrate.hpp"

namespace brimoth::store {
namespace {

using testing::StoreTest;

class SchemaTest : public StoreTest {
 protected:
  // Runs one statement in its own Normal transaction; its error, if any.
  Status Run(std::string_view sql, std::span<const db::Param> args = {}) {
    return store().Normal(bg_, [&](db::Tx& tx) -> Status {
      auto r = tx.Exec(bg_, sql, args);
      if (!r) return Fail(r.error());
      return Ok();
    });
  }
  std::vector<std::string> Column(std::string_view sql) {
    std::vector<std::string> out;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_ASSIGN_OR_RETURN(db::Rows rows, tx.Query(bg_, sql));
      while (rows.Next()) {
        std::string v;
        BRIMOTH_RETURN_IF_ERROR(rows.Scan(v));
        out.push_back(v);
      }
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  std::vector<std::string> Tables() {
    return Column(
        "SELECT table_name::text FROM information_schema.tables"
        " WHERE table_schema = 'public' ORDER BY 1");
  }
  std::vector<std::string> Versions() {
    return Column(
        "SELECT version::text || ' ' || applied_at::text FROM schema_migrations ORDER BY version");
  }
};

TEST_F(SchemaTest, MigratedDatabaseHasSeventeenTablesAtVersionFive) {
  const std::vector<std::string> want = {
      "audit_meta",        "cli_requests",  "cli_tokens",  "devices_meta",
      "enrollments",       "identities",    "mail_outbox", "nodes",
      "pending_devices",   "relay_tickets", "relay_usage", "releases",
      "schema_migrations", "trust_entries", "users",       "web_sessions",
      "workspace_members", "workspaces"};
  EXPECT_EQ(Tables(), want);  // seventeen tables and the version table
  auto before = Versions();
  ASSERT_EQ(before.size(), 5u);
  EXPECT_TRUE(before[4].starts_with("5 "));

  ASSERT_TRUE(store().Migrate(bg_));  // up to date: nothing changes
  EXPECT_EQ(Versions(), before);
  EXPECT_EQ(Tables(), want);
}

TEST_F(SchemaTest, EmailIsUniqueIgnoringCaseAmongLiveAccountsOnly) {
  ASSERT_TRUE(Run("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'A@x.org', true)"));
  auto dup = Run("INSERT INTO users (id, email, email_verified) VALUES ('u_2', 'a@X.org', true)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(db::SqlState(dup.error()), db::kUniqueViolation);
  EXPECT_EQ(dup.error().As<db::ServerError>()->constraint, "users_email_uq");
  ASSERT_TRUE(Run("UPDATE users SET deleted_at = now() WHERE id = 'u_1'"));
  EXPECT_TRUE(Run("INSERT INTO users (id, email, email_verified) VALUES ('u_2', 'a@X.org', true)"));
  EXPECT_EQ(Column("SELECT locale FROM users WHERE id = 'u_2'"), std::vector<std::string>{"ko"});
}

TEST_F(SchemaTest, KeysAndReferencesAreEnforced) {
  ASSERT_TRUE(
      Run("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@x.org', true), "
          "('u_2', 'b@x.org', true);"
          "INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_1', 'u_1', "
          "'github', '7');"
          "INSERT INTO workspaces (id, name) VALUES ('w_1', 'W');"
          "INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_2');"
          "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) "
          "VALUES ('n_1', 'w_1', 'n', 'h', '{}')"));
  struct Case {
    const char* sql;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_2', 'u_2', 'github', "
       "'7')",
       "23505"},
      {"INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_3', 'u_2', 'gitlab', "
       "'8')",
       "23514"},
      {"DELETE FROM users WHERE id = 'u_1'", "23503"},  // identity
      {"DELETE FROM users WHERE id = 'u_2'", "23503"},  // membership
      {"DELETE FROM workspaces WHERE id = 'w_1'", "23503"},
      {"INSERT INTO mail_outbox (id, to_email, template, locale, params, status)"
       " VALUES ('m_1', 'a', 't', 'en', '{}', 'lost')",
       "23514"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Run(c.sql);
    ASSERT_FALSE(st);
    EXPECT_EQ(db::SqlState(st.error()), c.sqlstate);
  }
}

TEST_F(SchemaTest, TrustEntryMetadataColumnsFollowTheDocument) {
  ASSERT_TRUE(Run("INSERT INTO workspaces (id, name) VALUES ('w_1', 'W')"));
  const char* entries[] = {
      R"({"v": 1, "seq": 0, "sig": "s0"})",
      R"({"v": 1, "seq": 1, "prev": null, "sig": "s1"})",
      R"({"v": 1, "seq": 2, "prev": "h1", "sig": "s2"})",
  };
  for (std::int64_t seq = 0; seq < 3; ++seq) {
    const db::Param args[] = {seq, db::Json{entries[seq]}};
    ASSERT_TRUE(
        Run("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind)"
            " VALUES ('w_1', $1, '\\x00', $2, 'k')",
            args));
  }
  EXPECT_EQ(Column("SELECT coalesce(prev, 'NULL') || ' ' || v || ' ' || sig FROM trust_entries"
                   " ORDER BY seq"),
            (std::vector<std::string>{"NULL 1 s0", "NULL 1 s1", "h1 1 s2"}));
}

TEST_F(SchemaTest, DownSectionsUndoTheirUpSections) {
  auto ms = db::ParseMigrations(EmbeddedMigrations());
  ASSERT_TRUE(ms);
  std::reverse(ms->begin(), ms->end());
  for (const auto& m : *ms) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(store().pool()->Acquire(bg_)->Exec(bg_, m.down)) << m.name;
  }
  EXPECT_EQ(Tables(), std::vector<std::string>{"schema_migrations"});
}

}  // namespace
}  // namespace brimoth::store
