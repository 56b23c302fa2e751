// Test support for storage: a template database migrated once by Store::Migrate, and a fresh
// clone of it for every test (CREATE DATABASE ... TEMPLATE), so tests are independent and run
// in parallel, also as separate processes. The template's name is derived from the embedded
// migrations, so a changed schema gets a new template, created once under a lock.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/central/store/store.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::store::testing {

// Creates the migrated template on the test server if it does not exist yet; its name.
Result<std::string> EnsureTemplate(const std::string& server_url);

// A fixture whose every test gets its own migrated database and an open Store on it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Store& store() { return store_; }
  const std::string& url() const { return db_->url(); }

  Context bg_ = Context::Background();

 private:
  std::optional<db::testing::ScratchDatabase> db_;
  Store store_;
};

}  // namespace brimoth::store::testing
