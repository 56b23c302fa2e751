// An in-memory identity repository holding one account, its identity, workspace and sessions:
// enough for the session check and the account view, so a benchmark measures the service's own
// cost (cookie, HMAC, routing, JSON) without storage.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/central/auth/errors.hpp"
#include "src/central/auth/repository.hpp"

namespace brimoth::bench {

// The session methods share `sessions_` under the mutex. The account fields are plain public data
// read without a lock, so they are to be filled before requests are served. The id arguments are
// ignored: the one account answers for whichever id is asked.
class MemoryRepository final : public auth::Repository {
 public:
  auth::User user;
  std::vector<auth::Identity> identities;
  std::vector<auth::Workspace> workspaces;

  Status CreateSession(const Context&, const auth::Session& s) override {
    std::lock_guard lk(mu_);
    // Keyed by the raw bytes of the hash, not a printable form. Storing a second session under the
    // same hash replaces the first.
    sessions_[std::string(AsText(s.Hash))] = s;
    return Ok();
  }
  // Finds the session by its hash and pairs it with the account's id and email, the other two user
  // fields left empty. Expiry is not looked at here, so a session past its `ExpiresAt` is still
  // returned and judging it is up to the caller.
  Result<auth::SessionMatch> GetSession(const Context&, BytesView hash) override {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(AsText(hash));
    if (it == sessions_.end()) return Fail(auth::ErrUnauthenticated);
    return auth::SessionMatch{auth::User{user.ID, user.Email, "", ""}, it->second};
  }
  // Moves only the expiry; the first time argument is unused. An unknown hash fails and does not
  // create a session.
  Status RefreshSession(const Context&, BytesView hash, Time, Time expires) override {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(AsText(hash));
    if (it == sessions_.end()) return Fail(auth::ErrUnauthenticated);
    it->second.ExpiresAt = expires;
    return Ok();
  }
  // Deleting an absent session succeeds too, so repeating the call is harmless.
  Status DeleteSession(const Context&, BytesView hash) override {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(AsText(hash)); it != sessions_.end()) sessions_.erase(it);
    return Ok();
  }
  Result<auth::User> GetUser(const Context&, std::string_view) override { return user; }
  Result<std::vector<auth::Identity>> Identities(const Context&, std::string_view) override {
    return identities;
  }
  Result<std::vector<auth::Workspace>> ListWorkspaces(const Context&, std::string_view) override {
    return workspaces;
  }

  // Not on the paths measured.
  Result<int> ActiveServerCount(const Context&, std::string_view) override { return 0; }
  Result<auth::AppendResult> AppendTrustEntry(const Context&, std::string_view, std::string_view,
                                              std::string_view, bool, Clock*) override {
    return Fail(auth::ErrNotFound);
  }
  Status ChangeIdentity(const Context&, std::string_view, const auth::Identity&,
                        std::string_view) override {
    return Fail(auth::ErrAccountConflict);
  }
  Result<auth::User> CreateAccount(const Context&, const auth::User&,
                                   const auth::Identity&) override {
    return Fail(auth::ErrAccountConflict);
  }
  // Creates nothing and hands out the first workspace. With `workspaces` empty, `at` throws
  // std::out_of_range instead of returning a failed result, and the same holds for `GetWorkspace`.
  Result<auth::Workspace> EnsureWorkspace(const Context&, std::string_view) override {
    return workspaces.at(0);
  }
  Result<auth::User> FindEmail(const Context&, std::string_view) override {
    return Fail(auth::ErrNotFound);
  }
  Result<auth::IdentityMatch> FindIdentity(const Context&, std::string_view,
                                           std::string_view) override {
    return Fail(auth::ErrNotFound);
  }
  Result<auth::TrustPage> GetTrustEntries(const Context&, std::string_view, std::string_view,
                                          std::int64_t, std::int32_t) override {
    return Fail(auth::ErrNotFound);
  }
  // The empty optional stands for an account that is not deleted. `SoftDeleteAccount` reports
  // success without recording anything, so this answer stays the same after it.
  Result<auth::UserWithDeleted> GetUserWithDeleted(const Context&, std::string_view) override {
    return auth::UserWithDeleted{user, std::nullopt};
  }
  Result<auth::Workspace> GetWorkspace(const Context&, std::string_view,
                                       std::string_view) override {
    return workspaces.at(0);
  }
  Result<std::vector<auth::Node>> ListNodes(const Context&, std::string_view) override {
    return std::vector<auth::Node>{};
  }
  Status RecoverAccount(const Context&, std::string_view) override { return Ok(); }
  Status SoftDeleteAccount(const Context&, std::string_view, Time) override { return Ok(); }
  // An empty history, stamped with the caller's own `now`.
  Result<auth::History> TrustHistory(const Context&, std::string_view, std::string_view,
                                     Time now) override {
    return auth::History{{}, now};
  }
  Status UpdateLocale(const Context&, std::string_view, std::string_view) override { return Ok(); }

 private:
  std::mutex mu_;
  // The transparent comparator `std::less<>` lets `find` compare a text view of the hash with the
  // stored keys, without building a std::string for each lookup.
  std::map<std::string, auth::Session, std::less<>> sessions_;
};

}  // namespace brimoth::bench
