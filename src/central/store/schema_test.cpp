// The schema as the embedded migrations build it, and the rules it enforces by itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/migrations.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/config.hpp"
#include "src/db/conn.hpp"
#include "src/db/migrate.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::store {
namespace {

using testing::StoreTest;

// Gives the schema tests short ways to run a statement and to read one text column, past the
// repositories, so that the database's own rules are what answers.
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
  // Collects the first column of every row as text, so queries cast or join their values into one
  // string. A failed query marks the test as failed and gives the rows read so far.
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
    EXPECT_THAT(st, IsOk());
    return out;
  }
  std::vector<std::string> Tables() {
    return Column(
        "SELECT table_name::text FROM information_schema.tables"
        " WHERE table_schema = 'public' ORDER BY 1");
  }
  // Joins the version with its time of application, so a migration that was applied and recorded
  // again would change the text even though its number stays the same.
  std::vector<std::string> Versions() {
    return Column(
        "SELECT version::text || ' ' || applied_at::text FROM schema_migrations ORDER BY version");
  }
};

TEST_F(SchemaTest, MigratedDatabaseHasSeventeenTablesAtTheNewestVersion) {
  const std::vector<std::string> want = {
      "audit_meta",        "cli_requests",  "cli_tokens",  "devices_meta",
      "enrollments",       "identities",    "mail_outbox", "nodes",
      "pending_devices",   "relay_tickets", "relay_usage", "releases",
      "schema_migrations", "trust_entries", "users",       "web_sessions",
      "workspace_members", "workspaces"};
  EXPECT_EQ(Tables(), want);  // seventeen tables and the version table
  auto before = Versions();
  const std::size_t newest = EmbeddedMigrations().size();
  ASSERT_EQ(before.size(), newest);
  // The space closes the number: without it, a newest version 1 would also match a row that starts
  // with 12.
  EXPECT_TRUE(before.back().starts_with(std::to_string(newest) + " "));

  ASSERT_TRUE(store().Migrate(bg_));  // up to date: nothing changes
  EXPECT_EQ(Versions(), before);
  EXPECT_EQ(Tables(), want);
}

TEST_F(SchemaTest, EmailIsUniqueIgnoringCaseAmongLiveAccountsOnly) {
  ASSERT_TRUE(Run("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'A@x.org', true)"));
  // Differs from the first address only in case, and has another id, so the primary key cannot be
  // what refuses it.
  auto dup = Run("INSERT INTO users (id, email, email_verified) VALUES ('u_2', 'a@X.org', true)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(db::SqlState(dup.error()), db::kUniqueViolation);
  // Checks the constraint by name, since the SQLSTATE alone would fit a violation of any unique
  // key.
  EXPECT_EQ(dup.error().As<db::ServerError>()->constraint, "users_email_uq");
  // Marking the account as deleted keeps its row but frees the address, so the insert refused
  // above now goes through.
  ASSERT_TRUE(Run("UPDATE users SET deleted_at = now() WHERE id = 'u_1'"));
  EXPECT_TRUE(Run("INSERT INTO users (id, email, email_verified) VALUES ('u_2', 'a@X.org', true)"));
  // The insert names no locale, so this value is the column's default.
  EXPECT_EQ(Column("SELECT locale FROM users WHERE id = 'u_2'"), std::vector<std::string>{"ko"});
}

TEST_F(SchemaTest, KeysAndReferencesAreEnforced) {
  // Each case runs in a transaction of its own that is rolled back, so they do not interact.
  constexpr const char* kUser =
      "INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a', true);";
  constexpr const char* kWorkspace = "INSERT INTO workspaces (id, name) VALUES ('w_1', 'W');";
  struct Case {
    std::string sql;
    const char* sqlstate;  // "" for success
  };
  // The codes are PostgreSQL's: 23503 is a foreign key violation, 23505 a unique violation and
  // 23514 a failed check. Deleting an unreferenced user or workspace succeeds, which shows that
  // the refused deletes fail because of the referencing row. Several statements in one string
  // cannot carry bound parameters, so all values are written inline.
  const Case cases[] = {
      {std::string(kUser) + "DELETE FROM users WHERE id = 'u_1'", ""},
      {std::string(kUser) +
           "INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_1', 'u_1', "
           "'github', '7');"
           "DELETE FROM users WHERE id = 'u_1'",
       "23503"},
      {std::string(kUser) + "INSERT INTO web_sessions (id_hash, user_id, last_seen_at, expires_at)"
                            " VALUES ('\\x01', 'u_1', now(), now());"
                            "DELETE FROM users WHERE id = 'u_1'",
       "23503"},
      {std::string(kUser) + "INSERT INTO cli_tokens (id, user_id, token_hash, expires_at)"
                            " VALUES ('tok_1', 'u_1', '\\x01', now());"
                            "DELETE FROM users WHERE id = 'u_1'",
       "23503"},
      {std::string(kUser) + kWorkspace +
           "INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1');"
           "DELETE FROM users WHERE id = 'u_1'",
       "23503"},
      {std::string(kWorkspace) + "DELETE FROM workspaces WHERE id = 'w_1'", ""},
      {std::string(kUser) + kWorkspace +
           "INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1');"
           "DELETE FROM workspaces WHERE id = 'w_1'",
       "23503"},
      {std::string(kWorkspace) + "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind)"
                                 " VALUES ('w_1', 0, '\\x00', '{}', 'genesis');"
                                 "DELETE FROM workspaces WHERE id = 'w_1'",
       "23503"},
      {std::string(kWorkspace) +
           "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info)"
           " VALUES ('n_1', 'w_1', 'n', 'h', '{}');"
           "DELETE FROM workspaces WHERE id = 'w_1'",
       "23503"},
      // the same provider subject for two different accounts
      {std::string(kUser) +
           "INSERT INTO users (id, email, email_verified) VALUES ('u_2', 'b', true);"
           "INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_1', 'u_1', "
           "'github', '7');"
           "INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_2', 'u_2', "
           "'github', '7')",
       "23505"},
      {std::string(kUser) +
           "INSERT INTO identities (id, user_id, provider, subject) VALUES ('idn_1', 'u_1', "
           "'gitlab', '8')",
       "23514"},
      {"INSERT INTO mail_outbox (id, to_email, template, locale, params, status)"
       " VALUES ('m_1', 'a', 't', 'en', '{}', 'lost')",
       "23514"},
  };
  const Error kUndo = Error::New("undo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Holds the outcome of the statements themselves, because the transaction's own status is the
    // undo error in every case.
    Status ran = Ok();
    auto st = store().Normal(bg_, [&](db::Tx& tx) -> Status {
      auto r = tx.Exec(bg_, c.sql);
      if (!r) ran = Fail(r.error());
      // Returned after success and failure alike, so nothing is committed and u_1 or w_1 can be
      // inserted again by the next case. A constraint deferred until commit would go unnoticed
      // here.
      return Fail(kUndo);
    });
    ASSERT_THAT(st, ErrorIs(kUndo));
    if (*c.sqlstate == '\0') {
      EXPECT_THAT(ran, IsOk());
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(db::SqlState(ran.error()), c.sqlstate);
    }
  }
}

TEST_F(SchemaTest, TrustEntryMetadataColumnsFollowTheDocument) {
  ASSERT_TRUE(Run("INSERT INTO workspaces (id, name) VALUES ('w_1', 'W')"));
  // The three ways a predecessor can appear: key absent, JSON null, and a hash. The first two must
  // both become SQL NULL.
  const char* entries[] = {
      R"({"v": 1, "seq": 0, "sig": "s0"})",
      R"({"v": 1, "seq": 1, "prev": null, "sig": "s1"})",
      R"({"v": 1, "seq": 2, "prev": "h1", "sig": "s2"})",
  };
  for (std::int64_t seq = 0; seq < 3; ++seq) {
    const db::Param args[] = {seq, db::Json{entries[seq]}};
    // Names neither prev, v nor sig, so whatever these columns hold afterwards was derived from
    // the entry document.
    ASSERT_TRUE(
        Run("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind)"
            " VALUES ('w_1', $1, '\\x00', $2, 'k')",
            args));
  }
  // Joining with NULL gives NULL in SQL, so coalesce is needed to make a missing prev visible as
  // text.
  EXPECT_EQ(Column("SELECT coalesce(prev, 'NULL') || ' ' || v || ' ' || sig FROM trust_entries"
                   " ORDER BY seq"),
            (std::vector<std::string>{"NULL 1 s0", "NULL 1 s1", "h1 1 s2"}));
}

// The catalogue's view of everything the migrations make: columns (type, null, default,
// generation), constraints, indexes and sequences.
constexpr std::string_view kSchemaShape = R"(
SELECT 'column ' || c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
       || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
       || coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
       || CASE a.attgenerated WHEN 's' THEN ' stored' ELSE '' END
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' AND a.attnum > 0
  AND NOT a.attisdropped
UNION ALL
SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' '
       || pg_get_constraintdef(oid)
FROM pg_constraint WHERE connamespace = 'public'::regnamespace
UNION ALL
SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public'
UNION ALL
SELECT 'sequence ' || sequencename FROM pg_sequences WHERE schemaname = 'public'
ORDER BY 1)";

// Applies the Up sections one by one to an empty database, then the Down sections in reverse:
// each Down must bring back exactly the schema its Up started from.
TEST(SchemaMigrations, EachDownSectionUndoesExactlyItsUp) {
  BRIMOTH_REQUIRE_TEST_SERVER(server);
  auto scratch = db::testing::ScratchDatabase::Create(server);
  ASSERT_THAT(scratch, IsOk());
  auto cfg = db::ParseConfig(scratch->url());
  ASSERT_TRUE(cfg);
  const Context bg = Context::Background();
  // Declared after the scratch database and therefore destroyed before it; PostgreSQL refuses a
  // plain drop of a database that still has a session.
  auto conn = db::Conn::Connect(bg, cfg->conn);
  ASSERT_THAT(conn, IsOk());
  // Lists the schema as sorted lines of text, so two states can be compared as vectors and a
  // difference names the object.
  auto shape = [&] {
    std::vector<std::string> out;
    auto rows = (*conn)->Query(bg, kSchemaShape);
    EXPECT_THAT(rows, IsOk());
    while (rows && rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out.push_back(line);
    }
    return out;
  };
  auto ms = db::ParseMigrations(EmbeddedMigrations());
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), EmbeddedMigrations().size());
  // Entry i is the schema just before migration i was applied, which is the state its Down section
  // has to restore.
  std::vector<std::vector<std::string>> before;
  for (const auto& m : *ms) {
    before.push_back(shape());
    auto r = (*conn)->RunSimple(bg, m.up);
    ASSERT_THAT(r, IsOk()) << m.name;
    // An Up section that changes nothing listed would make the later comparison pass even with an
    // empty Down. A migration that only alters data, or adds something the query leaves out such
    // as a function, fails here.
    EXPECT_NE(shape(), before.back()) << m.name;
  }
  // Counts down with an unsigned index: the test comes before the decrement, so three migrations
  // are visited as 2, 1, 0 and the loop ends without using a wrapped value. The order matters,
  // since later migrations may build on earlier ones.
  for (std::size_t i = ms->size(); i-- > 0;) {
    const auto& m = (*ms)[i];
    SCOPED_TRACE(m.name);
    auto r = (*conn)->RunSimple(bg, m.down);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(shape(), before[i]);
  }
  // Confirms that the run started from an empty schema, and so that the last Down leaves nothing
  // behind.
  EXPECT_TRUE(before[0].empty());
}

}  // namespace
}  // namespace brimoth::store
