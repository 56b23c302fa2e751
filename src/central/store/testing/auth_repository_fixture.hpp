// A fixture for the tests of AuthRepository: a fresh database, the repository over it, and
// helpers that write and read rows directly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store::testing {

class AuthRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.emplace(store());
  }

  AuthRepository& repo() { return *repo_; }

  void Exec(const std::string& sql, std::vector<db::Param> args = {}) {
    auto st = store().Critical(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg_, sql, args));
      return Ok();
    });
    ASSERT_THAT(st, IsOk()) << "\n" << sql;
  }

  // The first column of the first row.
  template <class T>
  T Scalar(const std::string& sql, std::vector<db::Param> args = {}) {
    T out{};
    auto st = store().ReadOnly(
        bg_, [&](db::Tx& tx) -> Status { return tx.QueryRow(bg_, sql, args).Scan(out); });
    EXPECT_THAT(st, IsOk()) << "\n" << sql;
    return out;
  }

  std::int64_t Rows(const std::string& table) {
    return Scalar<std::int64_t>("SELECT count(*) FROM " + table);
  }

  // A new account through the repository; its personal workspace's id.
  std::string SignUp(const std::string& user_id, const std::string& email,
                     const std::string& provider = "github", std::string subject = "",
                     const std::string& display_name = "") {
    if (subject.empty()) subject = "sub-" + user_id;
    auth::User user{user_id, email, display_name, ""};
    auth::Identity identity{"idn_" + user_id, user_id, provider, subject, email};
    auto r = repo().CreateAccount(bg_, user, identity);
    EXPECT_THAT(r, IsOk());
    return Scalar<std::string>("SELECT workspace_id FROM workspace_members WHERE user_id = $1",
                               {user_id});
  }

  std::optional<AuthRepository> repo_;
};

}  // namespace brimoth::store::testing
