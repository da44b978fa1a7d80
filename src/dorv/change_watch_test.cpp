#include "dorv/change_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChangeWatchTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir_;
  fs::path file_ = dir_.path() / "watched";
  void set_age(std::chrono::seconds age) {
    fs::last_write_time(file_, fs::file_time_type::clock::now() - age);
  }
};

TEST_F(ChangeWatchTest, AQuietOldTimeIsUnchangedAndEveryKindOfChangeIsSeen) {
  ChangeWatch watch(1h);
  EXPECT_TRUE(watch.changed(file_)) << "the first look";
  EXPECT_FALSE(watch.changed(file_)) << "still no file";
  kiv::testing::write_file(file_, "a");
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_)) << "the file appeared";
  EXPECT_FALSE(watch.changed(file_));
  set_age(2h);
  EXPECT_TRUE(watch.changed(file_)) << "another time";
  fs::remove(file_);
  EXPECT_TRUE(watch.changed(file_)) << "the file went";
}

// A time that was recent when it was read may be shared by a write that came
// just after, so it never counts as unchanged until it has aged.
TEST_F(ChangeWatchTest, ARecentTimeIsLookedAtAgainUntilItHasAged) {
  ChangeWatch watch(1h);
  kiv::testing::write_file(file_, "a");
  EXPECT_TRUE(watch.changed(file_));
  EXPECT_TRUE(watch.changed(file_)) << "written a moment ago";
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_));
  EXPECT_FALSE(watch.changed(file_));
}

TEST_F(ChangeWatchTest, TheIntervalForcesALookWhateverTheTime) {
  ChangeWatch watch(50ms);
  kiv::testing::write_file(file_, "a");
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_));
  EXPECT_FALSE(watch.changed(file_));
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(watch.changed(file_));
  EXPECT_FALSE(watch.changed(file_));
}

}  // namespace
}  // namespace kiv::dorv
