#include "src/central/auth/errors.hpp"

#include <gtest/gtest.h>

namespace brimoth::auth {
namespace {

TEST(AuthErrors, AccountDeletedIsUnauthenticatedAndFoundByTypeThroughWrapping) {
  Time at = FromUnixSeconds(1'700'000'000);
  Error err =
      Error::Wrap("store: transaction callback",
                  Error::Record(ErrAccountDeleted{User{"u_1", "a@example.com", "", ""}, at}));
  EXPECT_EQ(err.Message(), "store: transaction callback: auth: account deleted");
  EXPECT_TRUE(err.Is(ErrUnauthenticated));
  EXPECT_FALSE(err.Is(ErrNotFound));
  const auto* rec = err.As<ErrAccountDeleted>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->User.ID, "u_1");
  EXPECT_EQ(rec->DeletedAt, at);
  EXPECT_EQ(err.As<ErrGenesisConflict>(), nullptr);
}

TEST(AuthErrors, GenesisConflictCarriesHeadAndStorageFailureIsNoSentinel) {
  Error conflict = Error::Record(ErrGenesisConflict{"head-text"});
  EXPECT_EQ(conflict.Message(), "trust: genesis conflict");
  ASSERT_NE(conflict.As<ErrGenesisConflict>(), nullptr);
  EXPECT_EQ(conflict.As<ErrGenesisConflict>()->Head, "head-text");

  const Error down = Error::New("db: connection refused");
  Error a = StorageFailure(down);
  Error b = StorageFailure(down);
  EXPECT_EQ(a.Message(), "auth: storage failure");
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(a.Is(down));  // the text only: nothing of the cause changes the answer
  EXPECT_EQ(a.LogText(), "auth: storage failure (cause: db: connection refused)");
}

}  // namespace
}  // namespace brimoth::auth
