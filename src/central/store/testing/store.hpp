// Test support for storage: a template database migrated once by Store::Migrate, and a fresh
// clone of it for every test (CREATE DATABASE ... TEMPLATE), so tests are independent and run
// in parallel, also as separate processes. The template's name is derived from the embedded
// migrations, so a changed schema gets a new template, created once under a lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/crypto.hpp"
#include "src/central/store/store.hpp"
#include "src/db/testing/testdb.hpp"

namespace brimoth::store::testing {

// Creates the migrated template on the test server if it does not exist yet; its name.
Result<std::string> EnsureTemplate(const std::string& server_url);

// The SHA-256 of a secret, as the bytes its hash column holds.
inline Bytes Hash(std::string_view secret) {
  auto d = crypto::Sha256(secret);
  return Bytes(d.begin(), d.end());
}

// Race tests repeat their race this many times, each round on fresh rows.
inline constexpr int kRaceRounds = 5;
// Races of a decision in an account's name (an approval, a token claim) against the account's
// deletion, each round checked in storage, repeat this many times.
inline constexpr int kDeletionRaceRounds = 30;

// Runs fn(0) .. fn(n-1) on n threads that all start from one barrier, so that the attempts
// overlap instead of running one after another as threads happen to be scheduled.
template <class Fn>
void Race(int n, Fn fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&start, &fn, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Holds at its commit every transaction that inserts into `table`: a deferred constraint trigger
// waits there for an advisory lock that a second connection holds, so a test can end the
// waiting backend from outside (TerminateWaiting) at the last moment before its commit. The
// destructor releases the lock and drops the trigger.
class HeldCommit {
 public:
  HeldCommit(const Store& store, std::string table);
  ~HeldCommit();
  HeldCommit(const HeldCommit&) = delete;
  HeldCommit& operator=(const HeldCommit&) = delete;

  // Once a backend waits at its commit, terminates it; the number terminated (at least one).
  std::int64_t TerminateWaiting();

 private:
  Store store_;
  std::string table_;
  std::promise<void> held_, release_;
  std::thread holder_;
};

// A fixture whose every test gets its own migrated database and an open Store on it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Store& store() { return store_; }
  const std::string& url() const { return db_->url(); }

  // Runs a fixed statement of the test's own (set-up or corruption of rows) in a Normal
  // transaction; fails the test if it fails.
  void Sql(std::string_view sql, std::span<const db::Param> args = {});
  // The single int8 that a fixed statement of the test's own returns; -1 on failure.
  std::int64_t Count(std::string_view sql);

  Context bg_ = Context::Background();

 private:
  std::optional<db::testing::ScratchDatabase> db_;
  Store store_;
};

}  // namespace brimoth::store::testing
