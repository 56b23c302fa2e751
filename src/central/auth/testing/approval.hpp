// Test support for device approvals: a workspace chain with an approving device and a device
// still in its cooldown, stored through the repository, and approval objects signed by a key.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "src/base/testing/matchers.hpp"
#include "src/central/auth/repository.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::auth::testing {

struct ApprovalKeys {
  trust::testing::TestKey root = trust::testing::TestKey::FromNumber(11);  // out of cooldown
  trust::testing::TestKey recovery = trust::testing::TestKey::FromNumber(12);
  trust::testing::TestKey cooling = trust::testing::TestKey::FromNumber(13);   // added an hour ago
  trust::testing::TestKey stranger = trust::testing::TestKey::FromNumber(14);  // in no chain
};

// Gives workspace `ws` of `user` a chain: its genesis two days before `now` with `keys.root`,
// then `keys.cooling` added by the root an hour before `now`.
inline void SeedChain(Repository& repo, const std::string& ws, const std::string& user,
                      Clock& clock, const ApprovalKeys& keys) {
  using namespace std::chrono_literals;
  const Context bg = Context::Background();
  trust::testing::ChainBuilder b(ws, clock.Now() - 48h);
  auto genesis =
      repo.AppendTrustEntry(bg, ws, user, b.Genesis(keys.root, keys.recovery), true, &clock);
  ASSERT_THAT(genesis, IsOk());
  b.SetNow(clock.Now() - 1h);
  auto added = repo.AppendTrustEntry(
      bg, ws, user, b.AddDevice(trust::testing::AsDevice(keys.root), keys.cooling), false, &clock);
  ASSERT_THAT(added, IsOk());
}

// `members` with a "sig" member appended: the signature of `key` over the rest for `purpose`.
inline std::string SignedApproval(std::string_view purpose, boost::json::object members,
                                  const trust::testing::TestKey& key) {
  members["sig"] = key.Sign(purpose, boost::json::serialize(members));
  return boost::json::serialize(members);
}

}  // namespace brimoth::auth::testing
