// Test support: the PostgreSQL server that scripts/test starts (BRIMOTH_TEST_DATABASE_URL) and
// throwaway databases on it, so that tests stay independent and can run in parallel. Without
// the variable, database tests fail when CI is set and are skipped otherwise.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.hpp"

namespace brimoth::db::testing {

inline constexpr const char* kUrlVariable = "BRIMOTH_TEST_DATABASE_URL";

std::optional<std::string> ServerUrl();
// True when CI is set, so that a missing server fails instead of skipping.
bool InCI();

// `url` with its database name replaced by `dbname`.
Result<std::string> WithDatabase(std::string_view url, std::string_view dbname);

// Runs one statement on a direct connection to the database of `url`. The text is the test's
// own constant or made by QuoteIdent from names the test support generated itself.
Status AdminExec(std::string_view url, std::string_view sql);
// A double-quoted identifier; only names of [a-z0-9_] are accepted.
Result<std::string> QuoteIdent(std::string_view name);
// A fresh database name with the given prefix, unique across processes.
std::string UniqueName(std::string_view prefix);

// A database created for one test and dropped (forcibly) when the value is destroyed.
class ScratchDatabase {
 public:
  static Result<ScratchDatabase> Create(std::string_view server_url,
                                        std::string_view template_name = {});
  ScratchDatabase(ScratchDatabase&& other) noexcept;
  ScratchDatabase& operator=(ScratchDatabase&&) = delete;
  ~ScratchDatabase();

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

 private:
  ScratchDatabase(std::string server_url, std::string name, std::string url)
      : server_url_(std::move(server_url)), name_(std::move(name)), url_(std::move(url)) {}
  std::string server_url_;
  std::string name_;
  std::string url_;
};

// A fixture with an empty database of its own.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  const std::string& url() const { return db_->url(); }
  const std::string& server_url() const { return server_url_; }

 private:
  std::string server_url_;
  std::optional<ScratchDatabase> db_;
};

}  // namespace brimoth::db::testing

// In SetUp or a test body: fails (in CI) or skips when no test server is configured, else
// declares `std::string var` with its URL.
#define BRIMOTH_REQUIRE_TEST_SERVER(var)                                                \
  auto var##_opt_ = ::brimoth::db::testing::ServerUrl();                                \
  if (!var##_opt_) {                                                                    \
    if (::brimoth::db::testing::InCI()) {                                               \
      FAIL() << ::brimoth::db::testing::kUrlVariable << " is not set (required in CI)"; \
    }                                                                                   \
    GTEST_SKIP() << ::brimoth::db::testing::kUrlVariable << " is not set";              \
  }                                                                                     \
  std::string var = *var##_opt_
