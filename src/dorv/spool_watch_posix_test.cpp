// POSIX only: a spool file removed while the kept connection holds it open
// (Windows refuses to remove an open file).
#include "dorv/spool_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/home_paths.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A message spooled into a new file, after the old one was removed under the
// kept connection, is taken at the first look once the file check is due (3 s
// after the last), and not before: the old connection's version cannot show
// it. The time is set, not waited for.
TEST(SpoolWatchReplacedFile, ANewSpoolFileIsSeenAtTheFileCheckAndNotBefore) {
  kiv::testing::TempDir root;
  const Home home{root.path() / "kiv"};
  fs::create_directories(dorvery_dir(home));
  const auto t0 = platform::mono_now();
  SpoolWatch watch;
  watch.open("ava", home, t0);
  ASSERT_TRUE(watch.may_hold(SpoolRows::pending, t0));
  auto taken = take_pending_messages("ava", home);
  ASSERT_TRUE(taken && taken->empty());
  watch.remember_empty(SpoolRows::pending, unix_time_secs());

  const fs::path spool = spool_path(perch_dir(home, "ava"));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(spool.string() + suffix);
  ASSERT_TRUE(spool_message("ava", "bob", "in the new file", home));

  EXPECT_FALSE(watch.may_hold(SpoolRows::pending, t0 + 2900ms)) << "the check is not due yet";
  EXPECT_TRUE(watch.may_hold(SpoolRows::pending, t0 + 3s)) << "the check finds the new file";
}

}  // namespace
}  // namespace kiv::dorv
