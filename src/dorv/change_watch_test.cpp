#include "dorv/change_watch.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChangeWatchTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir_;
  fs::path file_ = dir_.path() / "watched";
  // The monotonic time of the looks; a test moves it on by hand.
  const platform::MonoInstant t0_ = platform::mono_now();
  void set_age(std::chrono::seconds age) {
    fs::last_write_time(file_, fs::file_time_type::clock::now() - age);
  }
};

TEST_F(ChangeWatchTest, AQuietOldTimeIsUnchangedAndEveryKindOfChangeIsSeen) {
  ChangeWatch watch(1h);
  EXPECT_TRUE(watch.changed(file_, t0_)) << "the first look";
  EXPECT_FALSE(watch.changed(file_, t0_)) << "still no file";
  kiv::testing::write_file(file_, "a");
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_, t0_)) << "the file appeared";
  EXPECT_FALSE(watch.changed(file_, t0_));
  set_age(2h);
  EXPECT_TRUE(watch.changed(file_, t0_)) << "another time";
  fs::remove(file_);
  EXPECT_TRUE(watch.changed(file_, t0_)) << "the file went";
}

// A time that was recent when it was read may be shared by a write that came
// just after, so it never counts as unchanged until it has aged.
TEST_F(ChangeWatchTest, ARecentTimeIsLookedAtAgainUntilItHasAged) {
  ChangeWatch watch(1h);
  kiv::testing::write_file(file_, "a");
  EXPECT_TRUE(watch.changed(file_, t0_));
  EXPECT_TRUE(watch.changed(file_, t0_)) << "written a moment ago";
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_, t0_));
  EXPECT_FALSE(watch.changed(file_, t0_));
}

TEST_F(ChangeWatchTest, TheIntervalForcesALookWhateverTheTime) {
  ChangeWatch watch(50ms);
  kiv::testing::write_file(file_, "a");
  set_age(1h);
  EXPECT_TRUE(watch.changed(file_, t0_));
  EXPECT_FALSE(watch.changed(file_, t0_ + 49ms)) << "the interval has not passed";
  EXPECT_TRUE(watch.changed(file_, t0_ + 50ms)) << "the interval has passed";
  EXPECT_FALSE(watch.changed(file_, t0_ + 60ms)) << "the next interval counts from that look";
  EXPECT_TRUE(watch.changed(file_, t0_ + 100ms));
}

}  // namespace
}  // namespace kiv::dorv
