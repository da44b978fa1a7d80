#include "dorv/alarm_drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "dorv/timed_pulse.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/system_kind.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;
using namespace std::chrono;

// The instant a stamp names: its local fields less its offset. nullopt when
// the text is not of the stamp's form.
std::optional<int64_t> stamp_epoch(const std::string& stamp) {
  static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)");
  if (!std::regex_match(stamp, form)) return std::nullopt;
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om);
  sys_days day = year_month_day{year{y}, month(static_cast<unsigned>(mo)),
                                std::chrono::day(static_cast<unsigned>(d))};
  int64_t local = day.time_since_epoch() / seconds(1) + int64_t{h} * 3600 + int64_t{mi} * 60 + s;
  int64_t offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (sign == '-' ? -1 : 1);
  return local - offset;
}

class AlarmDrain : public kiv::testing::TempHomeTest {
 protected:
  AlarmDrain() { env_.unset("KIV_TRACE"); }

  std::vector<SpoolRow> spooled(const std::string& agent = "ava") {
    auto rows = peek_messages(agent, dorvery_home());
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  // Writes the pulse file, loads it as the listener would, and drains.
  std::vector<PulseEntry> drain_file(const std::vector<PulseEntry>& entries) {
    write_pulse_file(path_, entries);
    auto cache = load_pulse_file(path_).entries;
    drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs());
    return cache;
  }

  fs::path path_ = pulse_file("ava");
  std::vector<FiredAlarm> owed_;
};

TEST(LocalStamp, NamesTheInstantInEveryZone) {
  kiv::testing::ScopedEnv env;
  const int64_t epochs[] = {0, 86399, 1000000000, 1700000000, 1720000000, 4102444800};
  for (const char* zone : {"", "UTC0", "PST8PDT,M3.2.0,M11.1.0", "IST-5:30", "NST3:30"}) {
    if (*zone) env.set("TZ", zone);
    for (int64_t epoch : epochs) {
      auto stamp = local_stamp(epoch);
      ASSERT_TRUE(stamp.has_value()) << zone << " " << epoch;
      EXPECT_EQ(stamp_epoch(*stamp), epoch) << zone << " " << *stamp;
    }
  }
}

TEST(LocalStamp, WritesSignedOffsetWithMinutes) {
  if (platform::kWindows) GTEST_SKIP() << "Windows takes its zone from the system, not TZ";
  kiv::testing::ScopedEnv env;
  env.set("TZ", "NST3:30");
  EXPECT_EQ(local_stamp(0), "1969-12-31T20:30:00-03:30");
  env.set("TZ", "IST-5:30");
  EXPECT_EQ(local_stamp(1700000000), "2023-11-15T03:43:20+05:30");
}

TEST(NextFutureEpoch, SmallestStrictlyLaterEpoch) {
  int64_t now = unix_time_secs();
  EXPECT_EQ(next_future_epoch({}), std::nullopt);
  EXPECT_EQ(next_future_epoch({{"a", now - 1}, {"b", now - 100}}), std::nullopt);
  EXPECT_EQ(next_future_epoch({{"a", now + 90}, {"b", now - 1}, {"c", now + 30}, {"d", now + 60}}),
            now + 30);
}

TEST_F(AlarmDrain, DueEntryBecomesNoticeFromTheAgentItself) {
  int64_t epoch = unix_time_secs() - 5;
  auto cache = drain_file({{"stand up\nand stretch): now", epoch}});
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(path_), "[]");
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "ava");
  auto notice = parse_timed_pulse(rows[0].body);
  ASSERT_TRUE(notice) << rows[0].body;
  EXPECT_EQ(notice->message, "stand up\nand stretch): now");
  EXPECT_EQ(stamp_epoch(notice->target), epoch);
  auto fired = stamp_epoch(notice->fired);
  ASSERT_TRUE(fired) << notice->fired;
  EXPECT_GE(*fired - epoch, 5);
  EXPECT_LE(*fired - epoch, 7);
}

TEST_F(AlarmDrain, FiresInCacheOrderNotEpochOrder) {
  drain_file({{"thirty", 30}, {"ten", 10}, {"twenty", 20}});
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 3u);
  const char* expected[] = {"thirty", "ten", "twenty"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].id, rows[i].id);
    }
    auto notice = parse_timed_pulse(rows[i].body);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message, expected[i]);
  }
}

TEST_F(AlarmDrain, FutureEntriesStayInOrder) {
  int64_t now = unix_time_secs();
  std::vector<PulseEntry> future = {{"later", now + 600}, {"soon", now + 300}};
  auto cache = drain_file({future[0], {"due now", now}, future[1]});
  EXPECT_EQ(cache, future);
  EXPECT_EQ(load_pulse_file(path_).entries, future);
  EXPECT_EQ(read_file(path_).find("purpose"), std::string::npos);
  EXPECT_EQ(spooled().size(), 1u);
  EXPECT_EQ(next_future_epoch(cache), now + 300);
}

// Neither the cache nor the file changes, so the listener sees no new time.
TEST_F(AlarmDrain, NothingDueLeavesFileAlone) {
  int64_t now = unix_time_secs();
  append_alarm(kiv_home(), "ava", now + 600, "later");
  auto content = read_file(path_);
  fs::last_write_time(path_, fs::file_time_type::clock::now() - hours(24));
  auto old_time = fs::last_write_time(path_);  // at the file system's resolution
  auto cache = load_pulse_file(path_).entries;
  auto before = cache;
  drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs());
  EXPECT_EQ(cache, before);
  EXPECT_EQ(read_file(path_), content);
  EXPECT_EQ(fs::last_write_time(path_), old_time);

  std::vector<PulseEntry> empty;
  drain_due_into_cache(empty, owed_, "ava", path_, dorvery_home(), unix_time_secs());
  EXPECT_EQ(fs::last_write_time(path_), old_time);
  EXPECT_TRUE(spooled().empty());
}

// A scheduler appends after the listener loaded its cache: the drain's
// rewrite keeps that alarm, removes each fired entry once per firing, and the
// cache takes over the merged content with the time of the rewrite.
TEST_F(AlarmDrain, RewriteKeepsAlarmsAppendedAfterLoad) {
  int64_t now = unix_time_secs();
  append_alarm(kiv_home(), "ava", now - 2, "twice");
  append_alarm(kiv_home(), "ava", now - 2, "twice");
  auto cache = load_pulse_file(path_).entries;
  append_alarm(kiv_home(), "ava", now - 2, "twice");
  append_alarm(kiv_home(), "ava", now + 600, "late");
  auto rewritten =
      drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs());
  EXPECT_EQ(spooled().size(), 2u);
  std::vector<PulseEntry> left = {{"twice", now - 2}, {"late", now + 600}};
  auto file = load_pulse_file(path_);
  EXPECT_EQ(file.entries, left);
  EXPECT_EQ(cache, left);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->modified, file.modified);
  EXPECT_EQ(rewritten->size, file.size);
}

// While another writer holds the file's lock the drain fires but cannot
// remove: the alarm is owed, stays out of a reloaded cache, is not fired
// again, and leaves the file at the first drain after the lock is free.
TEST_F(AlarmDrain, RemovalBlockedByHeldLockIsOwedNotRefired) {
  int64_t now = unix_time_secs();
  append_alarm(kiv_home(), "ava", now - 1, "due");
  append_alarm(kiv_home(), "ava", now + 600, "later");
  auto cache = load_pulse_file(path_).entries;
  {
    auto held = platform::FileLock::acquire(fs::path(path_).concat(".lock"));
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(
        drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs()));
    ASSERT_EQ(owed_.size(), 1u);
    EXPECT_EQ(owed_[0].fired, (PulseEntry{"due", now - 1}));
    EXPECT_FALSE(owed_[0].rearmed);
    EXPECT_EQ(load_pulse_file(path_).entries.size(), 2u);  // not written unlocked
    cache = apply_owed(load_pulse_file(path_).entries, owed_);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{"later", now + 600}}));
  }
  auto rewritten =
      drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs());
  EXPECT_TRUE(rewritten);
  EXPECT_TRUE(owed_.empty());
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"later", now + 600}}));
  EXPECT_EQ(load_pulse_file(path_).entries, cache);
  EXPECT_EQ(spooled().size(), 1u);
}

// The removal of a fired alarm is owed while its cache runs empty: the next
// drain still settles it, so that the alarm leaves the file and a listener
// started later (which loads the file anew) does not fire it a second time.
TEST_F(AlarmDrain, OwedRemovalIsSettledWhileTheCacheIsEmpty) {
  append_alarm(kiv_home(), "ava", unix_time_secs() - 1, "only one");
  auto cache = load_pulse_file(path_).entries;
  {
    auto held = platform::FileLock::acquire(fs::path(path_).concat(".lock"));
    ASSERT_TRUE(held.has_value());
    drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs());
  }
  ASSERT_TRUE(cache.empty());
  ASSERT_EQ(owed_.size(), 1u);
  EXPECT_TRUE(drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), unix_time_secs()));
  EXPECT_TRUE(owed_.empty());
  EXPECT_EQ(read_file(path_), "[]");
  EXPECT_TRUE(load_pulse_file(path_).entries.empty());
  EXPECT_EQ(spooled().size(), 1u);
}

// A recurring alarm that missed three periods (no listener ran) fires once,
// for the occurrence it was set for, and is re-armed to the first one after
// now in the cache and, in the same locked rewrite, in the file.
TEST_F(AlarmDrain, RecurringAlarmFiresOnceAndIsReArmedAfterNow) {
  const int64_t now = 1'800'000'000;
  const AlarmPeriod two{2, AlarmPeriod::Unit::seconds};
  write_pulse_file(path_, {{"tick", now - 7, two}, {"later", now + 600}});
  auto cache = load_pulse_file(path_).entries;
  auto rewritten = drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), now);
  ASSERT_TRUE(rewritten);
  const std::vector<PulseEntry> expected = {{"tick", now + 1, two}, {"later", now + 600}};
  EXPECT_EQ(cache, expected);
  EXPECT_EQ(load_pulse_file(path_).entries, expected);
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  auto notice = parse_timed_pulse(rows[0].body);
  ASSERT_TRUE(notice);
  EXPECT_EQ(stamp_epoch(notice->target), now - 7);

  // Its next occurrence fires when its time has come, and only then.
  EXPECT_FALSE(drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), now));
  ASSERT_TRUE(drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), now + 1));
  EXPECT_EQ(cache.front(), (PulseEntry{"tick", now + 3, two}));
  EXPECT_EQ(spooled().size(), 2u);
}

// While the rewrite is owed the cache already holds the next occurrence, a
// reload sees the file as if the rewrite were done, and the rewrite lands in
// the file once the lock is free.
TEST_F(AlarmDrain, OwedReArmStaysInTheCacheAndReachesTheFileLater) {
  const int64_t now = 1'800'000'000;
  const AlarmPeriod hourly{3600, AlarmPeriod::Unit::seconds};
  write_pulse_file(path_, {{"hourly", now - 1, hourly}});
  auto cache = load_pulse_file(path_).entries;
  const std::vector<PulseEntry> rearmed = {{"hourly", now + 3599, hourly}};
  {
    auto held = platform::FileLock::acquire(fs::path(path_).concat(".lock"));
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), now));
    EXPECT_EQ(cache, rearmed);
    EXPECT_EQ(apply_owed(load_pulse_file(path_).entries, owed_), rearmed);
  }
  append_alarm(kiv_home(), "ava", now + 5, "appended meanwhile");
  EXPECT_TRUE(drain_due_into_cache(cache, owed_, "ava", path_, dorvery_home(), now));
  EXPECT_TRUE(owed_.empty());
  EXPECT_EQ(load_pulse_file(path_).entries,
            (std::vector<PulseEntry>{rearmed[0], {"appended meanwhile", now + 5}}));
  EXPECT_EQ(spooled().size(), 1u);
}

// Epochs without a local time still fire, and the notice keeps its form.
TEST_F(AlarmDrain, EpochWithoutLocalTimeStillFires) {
  const int64_t epochs[] = {-5, std::numeric_limits<int64_t>::min()};
  for (int64_t epoch : epochs) fire_alarm({"odd", epoch}, "ava", dorvery_home());
  EXPECT_NO_THROW(local_stamp(std::numeric_limits<int64_t>::max()));
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto notice = parse_timed_pulse(rows[i].body);
    ASSERT_TRUE(notice) << rows[i].body;
    EXPECT_EQ(notice->target.find_first_of(");"), std::string::npos) << notice->target;
    EXPECT_NE(notice->target.find(std::to_string(epochs[i])), std::string::npos);
    EXPECT_EQ(notice->message, "odd");
  }
}

// The drain runs in a child so that its standard error can be read whole.
class AlarmDrainChild : public AlarmDrain {
 protected:
  struct Run {
    std::string out, err;
    std::optional<int> code;
  };
  Run run_fire() {
    platform::ChildOptions options;
    options.exe = kiv::testing::sibling_executable("kiv_alarm_fire");
    options.args = {"ava"};
    auto child = platform::ChildProcess::start(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    if (!child) return {};
    Run run;
    while (auto line = child->read_stdout_line(seconds(20))) run.out += *line + "\n";
    while (auto line = child->read_stderr_line(seconds(20))) run.err += *line + "\n";
    run.code = child->wait(seconds(20));
    return run;
  }
};

TEST_F(AlarmDrainChild, SpoolFailureIsReportedAndAlarmStillLeaves) {
  write_file(dorvery() / "ava", "a file where the perch should be");
  auto run = run_fire();
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("remaining=0"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(path_), "[]");
  EXPECT_TRUE(run.err.starts_with("[FIRE-ERROR] spool write failed for ava: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(AlarmDrainChild, TracedDrainWritesEveryLine) {
  env_.set("KIV_TRACE", "1");
  auto run = run_fire();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(epoch=(-?\d+) )"))) << run.out;
  std::string epoch = m[1];
  std::string target = *local_stamp(std::stoll(epoch));
  std::string expected_head = "[DRAIN-DEBUG] called with 1 entries\n[DRAIN-DEBUG] now_secs()=";
  EXPECT_TRUE(run.err.starts_with(expected_head)) << run.err;
  std::string rest = ", entries: [(" + epoch + ", \"say \\\"hi\\\"\\t\\\\ now\")]\n" +
                     "[FIRE] epoch=" + epoch + " target=" + target +
                     " message=say \"hi\"\t\\ now\n" +
                     "[FIRE] spooled to ava\n[DRAIN-DEBUG] fired=1, remaining=0\n";
  EXPECT_TRUE(run.err.ends_with(rest)) << run.err;
  EXPECT_EQ(spooled().size(), 1u);
}

}  // namespace
}  // namespace kiv::dorv
