#include "common/perch_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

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

// The claim stands for the perch, not for a name in it: removing the lock
// file, or finding a folder in its place, lets no second claim in.
TEST_F(PerchLockTest, NoChangeToTheLockFileNameDefeatsTheClaim) {
  const auto dir = perch();
  std::filesystem::create_directory(dir / "listener.lock");  // an odd entry, made anew
  auto held = claim_perch(dir, 0ms);
  ASSERT_TRUE(held) << held.error().message;
  std::error_code ec;
  std::filesystem::remove(dir / "listener.lock", ec);  // refused on Windows while held
  auto second = claim_perch(dir, 50ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::timed_out);
  EXPECT_TRUE(held->still_at_its_path());
}

// A perch moved away: the claim no longer stands for the perch at its path.
TEST_F(PerchLockTest, MovedPerchIsNoLongerTheOneHeld) {
  const auto dir = perch();
  auto held = claim_perch(dir, 0ms);
  ASSERT_TRUE(held) << held.error().message;
  std::error_code ec;
  std::filesystem::rename(dir, dir.string() + "-old", ec);
  if (ec) GTEST_SKIP() << "a held perch cannot be moved here: " << ec.message();
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(held->still_at_its_path());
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
