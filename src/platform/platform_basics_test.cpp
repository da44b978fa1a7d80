// Clocks, local time and path texts.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/local_time.h"
#include "platform/path_text.h"

namespace kiv::platform {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 U128;

TEST(PlatformClock, U128ToStringWritesDecimal) {
  // 2^64 is the first value that needs more than 64 bits, so cutting the argument to 64 bits would
  // print 0 here.
  U128 two_64 = static_cast<U128>(1) << 64;
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(10), "10");
  EXPECT_EQ(u128_to_string(two_64), "18446744073709551616");
  EXPECT_EQ(u128_to_string(~static_cast<U128>(0)), "340282366920938463463374607431768211455");
}

TEST(PlatformClock, WallNanosIsAfter2020) {
  auto nanos = wall_nanos();
  ASSERT_TRUE(nanos);
  EXPECT_GT(*nanos, static_cast<U128>(1577836800) * 1000000000u);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and year 399 within it.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

TEST(PlatformLocalTime, FieldsAndOffsetMatchTheInstant) {
  for (int64_t epoch :
       {int64_t{0}, int64_t{1700000000}, int64_t{1720000000}, int64_t{4102444800}}) {
    auto local = local_time_at(epoch);
    ASSERT_TRUE(local) << epoch;
    int64_t seconds = days_from_civil(local->year, local->month, local->day) * 86400 +
                      int64_t{local->hour} * 3600 + int64_t{local->minute} * 60 + local->second;
    // Reading the local fields as UTC and taking off the offset must return the epoch, whatever
    // zone the machine uses.
    EXPECT_EQ(seconds - local->utc_offset_secs, epoch) << epoch;
  }
}

TEST(PlatformLocalTime, NegativeEpochsAreNotConverted) {
  EXPECT_EQ(local_time_at(-1), std::nullopt);
}

TEST(PlatformPathText, Utf8RoundTrip) {
  std::string text = "dir/\xC3\xBC\xE2\x82\xAC.txt";
  auto path = path_from_utf8(text);
  EXPECT_EQ(path.filename(), path_from_utf8("\xC3\xBC\xE2\x82\xAC.txt"));
  EXPECT_EQ(path_to_utf8(path), text);
  EXPECT_EQ(path_to_utf8_lossy(path), text);
}

}  // namespace
}  // namespace kiv::platform
