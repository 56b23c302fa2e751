#include "src/base/scope.hpp"

#include <gtest/gtest.h>

namespace brimoth {
namespace {

// Runs once on each way out of the scope it guards, and never once released.
TEST(ScopeExit, RunsOnEveryExitUntilReleased) {
  int runs = 0;
  auto guarded = [&](bool early, bool release) {
    ScopeExit guard([&] { ++runs; });
    if (early) return;
    if (release) guard.Release();
  };
  guarded(/*early=*/true, /*release=*/false);
  EXPECT_EQ(runs, 1);
  guarded(/*early=*/false, /*release=*/false);
  EXPECT_EQ(runs, 2);
  guarded(/*early=*/false, /*release=*/true);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace brimoth
