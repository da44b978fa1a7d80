#include "common/perch_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class PerchLockTest : public testing::TempHomeValueTest {
 protected:
  std::filesystem::path perch() {
    auto dir = home() / "dorvery" / "alice";
    std::filesystem::create_directories(dir);
    return dir;
  }
};

TEST_F(PerchLockTest, HolderIsSeenUntilItLetsGo) {
  const auto dir = perch();
  EXPECT_EQ(perch_is_served(dir), false);
  {
    auto held = claim_perch(dir, 0ms);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(perch_is_served(dir), true);
    auto second = claim_perch(dir, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::timed_out);
  }
  EXPECT_EQ(perch_is_served(dir), false);
  EXPECT_TRUE(claim_perch(dir, 0ms));
}

// No perch to hold a lock file: the lock cannot be taken at all, which is
// not the same as a listener holding it.
TEST_F(PerchLockTest, MissingPerchCannotBeLocked) {
  const auto missing = home() / "dorvery" / "nobody";
  EXPECT_EQ(perch_is_served(missing), std::nullopt);
  auto claimed = claim_perch(missing, 0ms);
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().kind, ErrorKind::timed_out);
}

}  // namespace
}  // namespace kiv
