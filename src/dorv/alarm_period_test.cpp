#include "dorv/alarm_period.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "dorv/time_text.h"
#include "platform/local_time.h"
#include "platform/system_kind.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

using Unit = AlarmPeriod::Unit;

TEST(AlarmPeriod, PeriodsAreTheDelayFormsAndDays) {
  const std::pair<const char*, AlarmPeriod> good[] = {
      {"90", {90, Unit::seconds}},     {"90s", {90, Unit::seconds}},
      {"10m", {600, Unit::seconds}},   {"1h30m", {5400, Unit::seconds}},
      {"24h", {86400, Unit::seconds}}, {"1d", {1, Unit::days}},
      {"7d", {7, Unit::days}},         {"1d12h", {129600, Unit::seconds}},
  };
  for (const auto& [text, period] : good) {
    auto parsed = parse_period(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, period) << text;
    // The text written to the file reads back as the same period.
    EXPECT_EQ(parse_period(period_text(period)), period) << period_text(period);
  }
  EXPECT_EQ(period_text({5415, Unit::seconds}), "1h30m15s");
  EXPECT_EQ(period_text({2, Unit::days}), "2d");
  for (const char* bad : {"", "0", "0d", "0h0m", "1w", "10m1h", "d", "-5", "1.5h", "1d1d",
                          "99999999999999999999", "999999999999999d"}) {
    auto parsed = parse_period(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_argument);
    EXPECT_NE(parsed.error().message.find("--every"), std::string::npos) << bad;
  }
  // --in keeps its own forms: no days there.
  EXPECT_FALSE(parse_delay("1d"));
}

// Shorter periods add seconds; a missed period (a listener that was not
// running) gives one occurrence after now, not one per period.
TEST(AlarmPeriod, SecondsSkipMissedPeriods) {
  const AlarmPeriod two{2, Unit::seconds};
  EXPECT_EQ(next_occurrence(1000, two, 1000), 1002);
  EXPECT_EQ(next_occurrence(1000, two, 1001), 1002);
  EXPECT_EQ(next_occurrence(1000, two, 1007), 1008);  // three periods missed
  EXPECT_EQ(next_occurrence(1000, two, 1008), 1010);
  EXPECT_EQ(next_occurrence(1500, two, 1000), 1500);  // not due yet
  EXPECT_EQ(next_occurrence(-10, two, 0), 2);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(next_occurrence(kMax - 1, two, kMax - 1), std::nullopt);
  EXPECT_EQ(next_occurrence(std::numeric_limits<int64_t>::min(), {kMax, Unit::seconds}, kMax),
            std::nullopt);
}

// The local clock of an instant, "HH:MM" and the offset in hours.
std::string clock_of(int64_t epoch) {
  auto local = platform::local_time_at(epoch);
  if (!local) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d%+lld", local->hour, local->minute,
                static_cast<long long>(local->utc_offset_secs / 3600));
  return text;
}

// A daily alarm keeps nine o'clock local through both changes of a zone with
// daylight saving; a day is then 23 or 25 hours long.
TEST(AlarmPeriod, WholeDaysKeepTheLocalTimeAcrossDaylightSavingChanges) {
  if (platform::kWindows) GTEST_SKIP() << "Windows takes its zone from the system, not TZ";
  kiv::testing::ScopedEnv env;
  env.set("TZ", "PST8PDT,M3.2.0,M11.1.0");  // 2026: 8 March and 1 November
  const AlarmPeriod daily{1, Unit::days};

  auto spring = epoch_of_local(2026, 3, 7, 9, 0, 0);
  ASSERT_TRUE(spring);
  auto next = next_occurrence(*spring, daily, *spring);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - *spring, 23 * 3600);
  EXPECT_EQ(clock_of(*spring), "09:00-8");
  EXPECT_EQ(clock_of(*next), "09:00-7");

  auto autumn = epoch_of_local(2026, 10, 31, 9, 0, 0);
  ASSERT_TRUE(autumn);
  next = next_occurrence(*autumn, daily, *autumn + 60);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - *autumn, 25 * 3600);
  EXPECT_EQ(clock_of(*next), "09:00-8");

  // Ten days missed across the spring change: one occurrence, the next nine
  // o'clock after now.
  next = next_occurrence(*spring, daily, *spring + int64_t{10} * 86400);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, epoch_of_local(2026, 3, 18, 9, 0, 0));
  // A weekly one keeps its weekday and hour.
  next = next_occurrence(*spring, {7, Unit::days}, *spring + 3600);
  EXPECT_EQ(next, epoch_of_local(2026, 3, 14, 9, 0, 0));
  // Seconds do not: 24h after 09:00 PST is 10:00 PDT.
  next = next_occurrence(*spring, {86400, Unit::seconds}, *spring);
  ASSERT_TRUE(next);
  EXPECT_EQ(clock_of(*next), "10:00-7");
}

// Days before 1970 have no local time here: they count as 86400 seconds.
TEST(AlarmPeriod, DaysWithoutALocalTimeCountAsSeconds) {
  constexpr int64_t kDay = 86400;
  EXPECT_EQ(next_occurrence(-3 * kDay, {1, Unit::days}, -2 * kDay - 5), -2 * kDay);
}

}  // namespace
}  // namespace kiv::dorv
