#include "dorv/spool_watch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/spool.h"
#include "common/wall_clock.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

using namespace std::chrono_literals;

// The watch at a set time: the monotonic instants of its looks are given, so
// the file check's interval is tested without waiting for it.
class SpoolWatchTest : public kiv::testing::TempHomeValueTest {
 protected:
  const platform::MonoInstant t0_ = platform::mono_now();
  SpoolWatch watch_;

  // A look at the pending rows at `at` that takes them, as the idle-ready
  // delivery does: whether the watch let it take, and what it took.
  std::pair<bool, size_t> look(platform::MonoInstant at) {
    if (!watch_.may_hold(SpoolRows::pending, at)) return {false, 0};
    auto taken = take_pending_messages("ava", dorvery_home());
    EXPECT_TRUE(taken) << taken.error().message;
    if (taken && taken->empty()) watch_.remember_empty(SpoolRows::pending, unix_time_secs());
    return {true, taken ? taken->size() : 0};
  }
};

TEST_F(SpoolWatchTest, AnEmptySpoolIsTakenFromAgainOnlyAfterAWrite) {
  watch_.open("ava", dorvery_home(), t0_);
  EXPECT_EQ(look(t0_), std::pair(true, size_t{0})) << "nothing is known at first";
  EXPECT_EQ(look(t0_ + 10ms), std::pair(false, size_t{0})) << "known empty";
  ASSERT_TRUE(spool_message("ava", "bob", "hi", dorvery_home()));
  EXPECT_EQ(look(t0_ + 20ms), std::pair(true, size_t{1})) << "a sender wrote";
  EXPECT_EQ(look(t0_ + 30ms), std::pair(true, size_t{0})) << "the take itself wrote";
  EXPECT_EQ(look(t0_ + 40ms), std::pair(false, size_t{0}));
}

TEST_F(SpoolWatchTest, WithoutTheKeptConnectionEveryLookTakes) {
  EXPECT_EQ(look(t0_), std::pair(true, size_t{0}));
  EXPECT_EQ(look(t0_ + 10ms), std::pair(true, size_t{0}));
}

}  // namespace
}  // namespace kiv::dorv
