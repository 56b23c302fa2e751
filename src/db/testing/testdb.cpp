/*
 * Makes throwaway databases on the test server and connection strings that point at them. The
 * fixture reads the server's URL from the environment, creates a database under a generated name
 * and drops it when its owner is destroyed. Names pass through QuoteIdent into the SQL text, since
 * CREATE and DROP DATABASE take no parameters.
 */
#include "src/db/testing/testdb.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/db/config.hpp"
#include "src/db/conn.hpp"

namespace brimoth::db::testing {

std::optional<std::string> ServerUrl() {
  const char* url = std::getenv(kUrlVariable);
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Example for the URL form, after the scheme: u@h/a?dbname=b&sslmode=disable with the name x
// becomes u@h/x?sslmode=disable. A dbname item is dropped because it would name a second database
// beside the path.
Result<std::string> WithDatabase(std::string_view url, std::string_view dbname) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto start = url.find("://") + 3;
    auto path = url.find_first_of("/?", start);
    std::string out(url.substr(0, path == std::string_view::npos ? url.size() : path));
    out += "/";
    out += dbname;
    if (path != std::string_view::npos) {
      auto q = url.find('?', path);
      if (q != std::string_view::npos) {
        std::string_view query = url.substr(q + 1);
        std::string kept;
        while (!query.empty()) {
          auto amp = query.find('&');
          std::string_view item = query.substr(0, amp);
          query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
          if (item.empty() || item.starts_with("dbname=")) continue;
          kept += (kept.empty() ? "?" : "&") + std::string(item);
        }
        out += kept;
      }
    }
    return out;
  }
  return std::string(url) + " dbname='" + std::string(dbname) + "'";
}

Status AdminExec(std::string_view url, std::string_view sql) {
  BRIMOTH_ASSIGN_OR_RETURN(PoolConfig cfg, ParseConfig(url));
  auto [ctx, stop] = WithTimeout(Context::Background(), std::chrono::seconds(120));
  auto conn = Conn::Connect(ctx, cfg.conn);
  if (!conn) {
    stop();
    return Fail(conn.error());
  }
  // `sql` must be a single statement: several sent together run as one transaction, in which
  // PostgreSQL refuses CREATE and DROP DATABASE.
  auto res = (*conn)->RunSimple(ctx, sql);
  stop();
  if (!res) return Fail(res.error());
  return Ok();
}

Result<std::string> QuoteIdent(std::string_view name) {
  // PostgreSQL cuts identifiers to 63 bytes by default, so a longer name would create a database
  // other than the one the URL names.
  if (name.empty() || name.size() > 63) return Fail(Error::New("test database name length"));
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return Fail(Error::New("test database name must be [a-z0-9_]"));
    }
  }
  return "\"" + std::string(name) + "\"";
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         enc::Hex(crypto::RandomBytes(4));
}

Result<ScratchDatabase> ScratchDatabase::Create(std::string_view server_url,
                                                std::string_view template_name) {
  std::string name = UniqueName("brimoth_t_");
  BRIMOTH_ASSIGN_OR_RETURN(std::string quoted, QuoteIdent(name));
  std::string sql = "CREATE DATABASE " + quoted;
  if (!template_name.empty()) {
    BRIMOTH_ASSIGN_OR_RETURN(std::string tpl, QuoteIdent(template_name));
    sql += " TEMPLATE " + tpl;
  }
  BRIMOTH_RETURN_IF_ERROR(AdminExec(server_url, sql));
  BRIMOTH_ASSIGN_OR_RETURN(std::string url, WithDatabase(server_url, name));
  return ScratchDatabase(std::string(server_url), std::move(name), std::move(url));
}

ScratchDatabase::ScratchDatabase(ScratchDatabase&& other) noexcept
    : server_url_(std::move(other.server_url_)),
      name_(std::move(other.name_)),
      url_(std::move(other.url_)) {
  // A moved-from string may keep its text. Without the clear, the local in SetUp would drop the
  // database that db_ has just taken over.
  other.name_.clear();
}

ScratchDatabase::~ScratchDatabase() {
  if (name_.empty()) return;
  // FORCE ends sessions still open on the database, such as those of a pool that outlives
  // TearDown; without it the drop would be refused.
  auto quoted = QuoteIdent(name_);
  // A destructor cannot report; a database left behind belongs to a throwaway cluster.
  if (quoted) (void)AdminExec(server_url_, "DROP DATABASE IF EXISTS " + *quoted + " WITH (FORCE)");
}

void DatabaseTest::SetUp() {
  // Returns from SetUp when no server is configured, leaving db_ empty, so url() must not be
  // called then.
  BRIMOTH_REQUIRE_TEST_SERVER(url);
  server_url_ = url;
  auto db = ScratchDatabase::Create(url);
  ASSERT_THAT(db, IsOk());
  db_.emplace(std::move(*db));
}

}  // namespace brimoth::db::testing
