// Alarm times as people write them, through the real dorv alarm: delays, epoch
// seconds, HH:MM as the next such local time (across midnight too), ISO 8601
// local or with an offset, daylight-saving changes, and the usage errors.
//
// The Windows build reads the machine's zone from the system and ignores TZ,
// and wine offers no zone per process, so the cases that need a chosen zone
// run natively only; the others check against the zone the child sees.
#include <gtest/gtest.h>

#include <ctime>

#include "cli_support.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "platform/local_time.h"

namespace kiv::testing {
namespace {

class CliTime : public CliTest {
 protected:
  struct Set {
    CommandRun run;
    int64_t epoch = 0;  // of the alarm written, 0 when none was
    int64_t before = 0;
    int64_t after = 0;
  };
  Set set_alarm(const std::string& option, const std::string& value) {
    Set set;
    set.before = unix_time_secs();
    set.run = dorv({"alarm", "tim", option, value, "case " + value});
    set.after = unix_time_secs();
    auto entries = dorv::load_pulse_file(pulse_file("tim")).entries;
    if (!entries.empty() && entries.back().message == "case " + value)
      set.epoch = entries.back().epoch;
    return set;
  }
  // Skips where the child's zone cannot be chosen.
  bool choose_zone(const std::string& tz) {
    if (under_wine()) return false;
    env_.set("TZ", tz);
    return true;
  }
};

TEST_F(CliTime, DelayFormsCountFromNow) {
  const std::pair<const char*, int64_t> cases[] = {
      {"90", 90},      {"90s", 90},        {"10m", 600}, {"2h", 7200},
      {"1h30m", 5400}, {"1h30m15s", 5415}, {"0", 0}};
  for (auto [text, secs] : cases) {
    auto set = set_alarm("--in", text);
    ASSERT_EQ(set.run.code, 0) << text << ": " << set.run.err;
    EXPECT_GE(set.epoch, set.before + secs) << text;
    EXPECT_LE(set.epoch, set.after + secs) << text;
    EXPECT_NE(set.run.err.find("alarm set for tim at "), std::string::npos) << set.run.err;
  }
  EXPECT_NE(set_alarm("--in", "1h30m").run.err.find("(in 1h 30m; epoch "), std::string::npos);
  EXPECT_NE(set_alarm("--in", "0").run.err.find("that time has passed: due now"),
            std::string::npos);
}

TEST_F(CliTime, FixedInstantsNeedNoZone) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1900000000", 1900000000},
      {"2030-01-02T03:04:05Z", 1893553445},
      {"2030-01-02T03:04Z", 1893553440},
      {"2030-01-02T03:04:05+01:00", 1893553445 - 3600},
      {"2030-01-02T03:04:05-0530", 1893553445 + 19800},
      {"2030-01-02 03:04:05+02", 1893553445 - 7200},
      {"2028-02-29T00:00Z", 1835395200},
  };
  for (auto [text, epoch] : cases) {
    auto set = set_alarm("--at", text);
    ASSERT_EQ(set.run.code, 0) << text << ": " << set.run.err;
    EXPECT_EQ(set.epoch, epoch) << text;
  }
  auto past = set_alarm("--at", "2001-09-09T01:46:40Z");
  EXPECT_EQ(past.epoch, 1000000000);
  EXPECT_NE(past.run.err.find("that time has passed: due now"), std::string::npos) << past.run.err;
}

TEST_F(CliTime, LocalDateAndTimeIsTheLocalClockThen) {
  auto set = set_alarm("--at", "2031-06-15T14:25");
  ASSERT_EQ(set.run.code, 0) << set.run.err;
  auto local = platform::local_time_at(set.epoch);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->year, 2031);
  EXPECT_EQ(local->month, 6);
  EXPECT_EQ(local->day, 15);
  EXPECT_EQ(local->hour, 14);
  EXPECT_EQ(local->minute, 25);
  EXPECT_EQ(local->second, 0);
  EXPECT_NE(set.run.err.find("at 2031-06-15 14:25:00 "), std::string::npos) << set.run.err;
}

TEST_F(CliTime, ClockTimeIsTheNextOneEvenAcrossMidnight) {
  // One minute ago is tomorrow's; two minutes ahead is within minutes.
  auto now = platform::local_time_at(unix_time_secs());
  ASSERT_TRUE(now);
  if (now->second > 55) GTEST_SKIP() << "too near a minute's end to name the minute";
  int minutes = now->hour * 60 + now->minute;
  auto clock = [](int m) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", (m / 60) % 24, m % 60);
    return std::string(text);
  };
  auto passed = set_alarm("--at", clock((minutes + 1439) % 1440));
  ASSERT_EQ(passed.run.code, 0) << passed.run.err;
  EXPECT_GT(passed.epoch - passed.before, 22 * 3600) << "a clock time passed today is tomorrow's";
  EXPECT_LE(passed.epoch - passed.after, 25 * 3600);
  auto ahead = set_alarm("--at", clock((minutes + 2) % 1440));
  ASSERT_EQ(ahead.run.code, 0);
  EXPECT_GT(ahead.epoch, ahead.after);
  EXPECT_LE(ahead.epoch - ahead.before, 180);
  auto fired_at = platform::local_time_at(passed.epoch);
  ASSERT_TRUE(fired_at);
  EXPECT_EQ(fired_at->hour * 60 + fired_at->minute, (minutes + 1439) % 1440);
  EXPECT_EQ(fired_at->second, 0);
}

TEST_F(CliTime, ClockTimeAcrossMidnightInAChosenZone) {
  if (!choose_zone("UTC0")) GTEST_SKIP() << "the Windows build cannot be given a zone (TZ)";
  const int64_t now = unix_time_secs();
  if (now % 60 > 55) GTEST_SKIP() << "too near a minute's end to name the minute";
  // Midnight seen from any later moment of the day is the next day's.
  const int64_t midnight_today = now - now % 86400;
  auto set = set_alarm("--at", "00:00");
  ASSERT_EQ(set.run.code, 0) << set.run.err;
  EXPECT_EQ(set.epoch, midnight_today + 86400);
}

// A zone with no rules beyond the TZ text: summer time from tomorrow 00:00
// (local), so a clock time named now falls after the change, one hour sooner.
TEST_F(CliTime, ClockTimeAcrossADaylightSavingChange) {
  const int64_t now = unix_time_secs();
  std::time_t instant = static_cast<std::time_t>(now);
  const std::tm utc = *std::gmtime(&instant);
  const bool leap = (utc.tm_year % 4 == 0);
  const int julian_tomorrow = utc.tm_yday + 2 - (leap && utc.tm_yday >= 59 ? 1 : 0);
  if (julian_tomorrow > 364) GTEST_SKIP() << "the year ends too soon for a change tomorrow";
  // Tomorrow's 00:00 to 01:00 is skipped by the change; stay out of it.
  if (utc.tm_hour * 60 + utc.tm_min < 62 || now % 60 > 55)
    GTEST_SKIP() << "too near midnight or a minute's end";
  if (!choose_zone("AAA0BBB-1,J" + std::to_string(julian_tomorrow) + "/0,J365/23"))
    GTEST_SKIP() << "the Windows build cannot be given a zone (TZ)";
  char clock[16];
  int minutes = utc.tm_hour * 60 + utc.tm_min - 1;
  std::snprintf(clock, sizeof clock, "%02d:%02d", minutes / 60, minutes % 60);
  auto set = set_alarm("--at", clock);
  ASSERT_EQ(set.run.code, 0) << set.run.err;
  const int64_t midnight_today = now - now % 86400;
  EXPECT_EQ(set.epoch, midnight_today + 86400 + int64_t{minutes} * 60 - 3600);
  EXPECT_NE(set.run.err.find(" +01:00 (in 22h"), std::string::npos) << set.run.err;
}

TEST_F(CliTime, LocalTimesAroundDaylightSavingChanges) {
  if (!choose_zone("EST5EDT,M3.2.0,M11.1.0"))
    GTEST_SKIP() << "the Windows build cannot be given a zone (TZ)";
  const std::pair<const char*, int64_t> cases[] = {
      {"2027-03-14T01:30", 1805005800},  // EST, before the spring change
      {"2027-03-14T02:30", 1805009400},  // skipped: read as EST, so 03:30 EDT
      {"2027-03-14T03:30", 1805009400},  // EDT
      {"2027-11-07T01:30", 1825565400},  // twice: the first, EDT
      {"2027-11-07T02:30", 1825572600},  // EST after the autumn change
  };
  for (auto [text, epoch] : cases) {
    auto set = set_alarm("--at", text);
    ASSERT_EQ(set.run.code, 0) << text << ": " << set.run.err;
    EXPECT_EQ(set.epoch, epoch) << text;
  }
  EXPECT_NE(set_alarm("--at", "2027-07-01T12:00").run.err.find("12:00:00 -04:00"),
            std::string::npos);
  EXPECT_NE(set_alarm("--at", "2027-12-01T12:00").run.err.find("12:00:00 -05:00"),
            std::string::npos);
}

TEST_F(CliTime, BadTimesAreUsageErrorsNamingTheForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"--in", ""},
      {"--in", "5x"},
      {"--in", "1m1h"},
      {"--in", "h"},
      {"--in", "-5"},
      {"--in", "1.5h"},
      {"--in", "99999999999999999999"},
      {"--at", "25:00"},
      {"--at", "9am"},
      {"--at", "12:60"},
      {"--at", "2026-02-30T09:00"},
      {"--at", "2026-12-21T09:00+25:00"},
      {"--at", "2026-12-21"},
      {"--at", "tomorrow"},
      {"--at", "-1"},
      {"--at", "2026-12-21T09:00:00.5"},
  };
  for (auto [option, text] : cases) {
    auto set = set_alarm(option, text);
    EXPECT_EQ(set.run.code, 64) << option << " " << text << ": " << set.run.err;
    EXPECT_EQ(set.epoch, 0) << option << " " << text;
    const std::string expects = std::string(option) + " ";
    EXPECT_NE(set.run.err.find(expects), std::string::npos) << set.run.err;
  }
  EXPECT_NE(set_alarm("--in", "5x").run.err.find("90, 90s, 10m, 2h or 1h30m"), std::string::npos);
  EXPECT_NE(set_alarm("--at", "9am").run.err.find("HH:MM"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testing
