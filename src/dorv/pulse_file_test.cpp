#include "dorv/pulse_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/json_limited.h"
#include "dorv/alarm_period.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;

class PulseFile : public kiv::testing::TempHomeValueTest {
 protected:
  // The pulse folder, as the entry points make it before any alarm is set.
  PulseFile() { make_pulse_dir(kiv_home()); }
  fs::path file(const std::string& agent = "ava") { return pulse_file(agent); }

  // Names in the pulse directory other than the pulse files and their locks.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(make_pulse_dir(kiv_home()))) {
      std::string name = item.path().filename().string();
      if (name.ends_with(".json") || name.ends_with(".json.lock")) continue;
      names.push_back(name);
    }
    return names;
  }
};

// The fired alarms of one-shot entries: each one removed.
std::vector<FiredAlarm> fired_once(const std::vector<PulseEntry>& entries) {
  std::vector<FiredAlarm> fired;
  for (const auto& entry : entries) fired.push_back(FiredAlarm{entry, std::nullopt});
  return fired;
}

// `entry` fired and re-armed to `next`.
FiredAlarm rearmed(const PulseEntry& entry, int64_t next) {
  PulseEntry again = entry;
  again.epoch = next;
  return FiredAlarm{entry, again};
}

TEST_F(PulseFile, FileLivesInPulseDirectoryUnderAgentName) {
  EXPECT_EQ(file("ava"), home() / "pulses" / "ava.json");
}

TEST_F(PulseFile, AppendCreatesFileWithEpochMessagePurpose) {
  append_alarm(kiv_home(), "ava", 1700000000, "wake up");
  EXPECT_EQ(read_file(file()), R"([{"epoch":1700000000,"message":"wake up","purpose":"wake up"}])");
  EXPECT_TRUE(leftovers().empty());
}

// A scheduler can run before any listener has made the pulse folder: the
// alarm must still be stored, by every writer.
TEST_F(PulseFile, WritersMakeAMissingPulseFolder) {
  fs::remove_all(home() / "pulses");
  append_alarm(kiv_home(), "ava", 7, "early");
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"early", 7}}));

  fs::remove_all(home() / "pulses");
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 8, "early too"));
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"early too", 8}}));

  fs::remove_all(home() / "pulses");
  write_pulse_file(file(), {{"rewritten", 9}});
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"rewritten", 9}}));
}

TEST_F(PulseFile, AppendKeepsCallOrderAndDuplicates) {
  append_alarm(kiv_home(), "ava", 5, "b");
  append_alarm(kiv_home(), "ava", 5, "a");
  EXPECT_EQ(read_file(file()),
            R"([{"epoch":5,"message":"b","purpose":"b"},{"epoch":5,"message":"a","purpose":"a"}])");
}

// A file that holds no list may hold all the alarms somebody had: the new
// list replaces it only once its bytes are kept beside it, under a name of
// their own for each damage, and the writer is told where.
TEST_F(PulseFile, AppendKeepsContentThatIsNoListBesideTheNewOne) {
  const std::string cases[] = {R"({"epoch":1,"message":"m"})", "[{\"epoch\":", "[\"\xff\xfe\"]",
                               std::string(200000, '[') + std::string(200000, ']')};
  const fs::path dir = make_pulse_dir(kiv_home());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_file(file(), cases[i]);
    auto scheduled = schedule_alarm(kiv_home(), "ava", 9, "x");
    ASSERT_TRUE(scheduled) << scheduled.error().message;
    const fs::path kept = dir / (i == 0 ? "ava.damaged" : "ava.damaged" + std::to_string(i + 1));
    EXPECT_EQ(scheduled->damaged_kept, kept);
    EXPECT_EQ(read_file(kept), cases[i]) << i;
    EXPECT_EQ(read_file(file()), R"([{"epoch":9,"message":"x","purpose":"x"}])") << i;
  }
  // An empty file holds nothing to keep.
  write_file(file(), "");
  auto scheduled = schedule_alarm(kiv_home(), "ava", 9, "x");
  ASSERT_TRUE(scheduled);
  EXPECT_FALSE(scheduled->damaged_kept);
  EXPECT_EQ(read_file(file()), R"([{"epoch":9,"message":"x","purpose":"x"}])");
}

// Where the damaged bytes cannot be kept, and for a file that cannot be read
// at all, nothing is replaced: the writer hears why.
TEST_F(PulseFile, ContentThatCannotBeKeptIsNotReplaced) {
  write_file(file(), "{not a list");
  fs::create_directories(make_pulse_dir(kiv_home()) / "ava.damaged" / "inside");
  for (int n = 2; n <= 99; ++n)
    write_file(make_pulse_dir(kiv_home()) / ("ava.damaged" + std::to_string(n)), "older");
  auto refused = schedule_alarm(kiv_home(), "ava", 1, "lost?");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("cannot be kept aside"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(read_file(file()), "{not a list");

  fs::remove(file());
  fs::create_directories(file() / "inside");
  EXPECT_FALSE(schedule_alarm(kiv_home(), "ava", 1, "lost?"));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(PulseFile, AppendKeepsForeignElementsAsTheyStand) {
  write_file(file(), R"([7,{"epoch":1.5,"message":"m","extra":[true,null]}])");
  append_alarm(kiv_home(), "ava", 2, "n");
  EXPECT_EQ(read_file(file()), R"([7,{"epoch":1.5,"message":"m","extra":[true,null]},)"
                               R"({"epoch":2,"message":"n","purpose":"n"}])");
}

TEST_F(PulseFile, AppendRefusesInvalidAgentId) {
  for (std::string id : {"", "..", "../ava", "a/b", "a\\b"}) append_alarm(kiv_home(), id, 1, "m");
  EXPECT_TRUE(fs::is_empty(make_pulse_dir(kiv_home())));
  EXPECT_FALSE(fs::exists(home() / "ava.json"));
}

// Whoever may write the pulse folder can leave a link at the writers' fixed
// side-file names; no writer may write, create or truncate through it.
TEST_F(PulseFile, WritersNeverFollowALinkAtTheTemporaryOrLockName) {
  const fs::path victim = make_pulse_dir(kiv_home()).parent_path() / "victim.txt";
  write_file(victim, "precious");
  const fs::path absent_target = home() / "created-through-lock-link";
  std::error_code ec;
  fs::create_symlink(victim, make_pulse_dir(kiv_home()) / "ava.json.tmp", ec);
  if (ec) GTEST_SKIP() << "this system cannot make symbolic links here: " << ec.message();
  fs::create_symlink(absent_target, make_pulse_dir(kiv_home()) / "ava.json.lock", ec);
  ASSERT_FALSE(ec) << ec.message();

  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1, "one"));
  write_pulse_file(file(), {{"two", 2}});
  fs::create_symlink(victim, make_pulse_dir(kiv_home()) / "ava.json.tmp", ec);
  ASSERT_FALSE(ec) << ec.message();
  append_alarm(kiv_home(), "ava", 3, "three");

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(absent_target));
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"two", 2}, {"three", 3}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(make_pulse_dir(kiv_home()) / "ava.json.tmp")));
}

TEST_F(PulseFile, ScheduleReportsWhetherTheFileHoldsTheAlarm) {
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1, "kept"));
  const std::string before = read_file(file());

  auto not_utf8 = schedule_alarm(kiv_home(), "ava", 2, "bad \xff byte");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::invalid_argument);
  auto bad_id = schedule_alarm(kiv_home(), "a/b", 2, "m");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind, ErrorKind::invalid_argument);

  // A temporary name that cannot be created: a folder with a file in it
  // stands there.
  fs::create_directories(make_pulse_dir(kiv_home()) / "ava.json.tmp" / "inside");
  auto blocked = schedule_alarm(kiv_home(), "ava", 3, "lost");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().kind, ErrorKind::invalid_argument);
  EXPECT_NE(blocked.error().message.find("ava.json.tmp"), std::string::npos)
      << blocked.error().message;
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PulseFile, TheLongestAcceptedIdHasItsAlarmsWritten) {
  const std::string longest(kMaxAgentIdBytes, 'a');
  ASSERT_TRUE(schedule_alarm(kiv_home(), longest, 4, "long"));
  EXPECT_EQ(load_pulse_file(file(longest)).entries, (std::vector<PulseEntry>{{"long", 4}}));
  EXPECT_FALSE(schedule_alarm(kiv_home(), longest + "a", 4, "too long"));
}

// Writing a value back recurses once per level of nesting: a file nested
// far deeper than any alarm file is unreadable content for every reader and
// writer (a cancel that wrote it back died of a stack overflow), instead of a
// stack overflow.
TEST_F(PulseFile, DeeplyNestedContentIsDamagedForEveryReaderAndWriter) {
  constexpr int kLevels = 200000;
  const std::string deep = R"([{"epoch":1,"message":"x"},)" + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + "]";
  write_file(file(), deep);
  auto snapshot = load_pulse_file(file());
  EXPECT_TRUE(snapshot.entries.empty());
  EXPECT_TRUE(snapshot.damaged);
  auto cancelled = cancel_alarms(file(), "x");
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message.find("is not a list of alarms"), std::string::npos);
  EXPECT_TRUE(settle_fired_alarms(file(), fired_once({{"x", 1}})).has_value());
  EXPECT_EQ(read_file(file()), deep);

  // A nesting within the limit stays as parsed.
  const std::string nested =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  write_file(file(), "[" + nested + "]");
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 6, "kept"));
  EXPECT_EQ(read_file(file()), "[" + nested + R"(,{"epoch":6,"message":"kept","purpose":"kept"}])");
  EXPECT_FALSE(load_pulse_file(file()).damaged);
}

TEST_F(PulseFile, LoadKeepsOnlyValidAlarmsInFileOrder) {
  write_file(file(), R"([{"epoch":3,"message":"first","purpose":"x","more":1},)"
                     R"({"epoch":1.0,"message":"decimal"},{"epoch":1e3,"message":"exponent"},)"
                     R"({"epoch":"4","message":"string"},{"epoch":4},{"message":"no epoch"},)"
                     R"({"epoch":9223372036854775808,"message":"too big"},)"
                     R"({"epoch":-9223372036854775809,"message":"too small"},)"
                     R"({"epoch":4,"message":5},17,"text",null,[1],)"
                     R"({"epoch":0,"message":"zero"},{"epoch":-5,"message":"negative"},)"
                     R"({"epoch":9223372036854775807,"message":"max"},)"
                     R"({"epoch":-9223372036854775808,"message":"min"}])");
  auto snapshot = load_pulse_file(file());
  std::vector<PulseEntry> expected = {{"first", 3},
                                      {"zero", 0},
                                      {"negative", -5},
                                      {"max", std::numeric_limits<int64_t>::max()},
                                      {"min", std::numeric_limits<int64_t>::min()}};
  EXPECT_EQ(snapshot.entries, expected);
  EXPECT_TRUE(snapshot.modified.has_value());
}

TEST_F(PulseFile, LoadOfMissingFileHasNoTime) {
  auto snapshot = load_pulse_file(file());
  EXPECT_TRUE(snapshot.entries.empty());
  EXPECT_FALSE(snapshot.modified.has_value());
}

TEST_F(PulseFile, LoadOfUnusableContentHasTimeButNoEntries) {
  const std::string cases[] = {"[]", "", "{}", "[{\"epoch\":1,",
                               "[{\"epoch\":1,\"message\":\"\xc0\xaf\"}]"};
  for (const auto& content : cases) {
    write_file(file(), content);
    auto snapshot = load_pulse_file(file());
    EXPECT_TRUE(snapshot.entries.empty()) << content;
    EXPECT_TRUE(snapshot.modified.has_value()) << content;
  }
}

TEST_F(PulseFile, WriteOfEmptyListIsTwoCharacters) {
  append_alarm(kiv_home(), "ava", 1, "m");
  write_pulse_file(file(), {});
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PulseFile, WriteKeepsListOrderWithoutPurpose) {
  write_pulse_file(file(), {{"later", 20}, {"sooner", -10}});
  EXPECT_EQ(read_file(file()),
            R"([{"epoch":20,"message":"later"},{"epoch":-10,"message":"sooner"}])");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, MessagesSurviveWriteAppendAndLoad) {
  const std::vector<std::string> messages = {"say \"hi\"",
                                             "C:\\temp\\x",
                                             "line\nbreak\r\ttab",
                                             "Grüße, 日本, 🙂",
                                             std::string("nul\0in", 6),
                                             "\x1b[31m"};
  std::vector<PulseEntry> entries;
  entries.reserve(messages.size());
  for (const auto& m : messages) entries.push_back({m, 42});
  write_pulse_file(file(), entries);
  EXPECT_EQ(load_pulse_file(file()).entries, entries);
  for (const auto& m : messages) append_alarm(kiv_home(), "bo", 42, m);
  EXPECT_EQ(load_pulse_file(file("bo")).entries, entries);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, RemoveTakesExactlyTheFiredEntriesAndKeepsTheRest) {
  write_file(file(), R"([{"epoch":1,"message":"a","purpose":"a"},7,{"epoch":2,"message":"b"},)"
                     R"({"epoch":1,"message":"a"},{"epoch":1,"message":"a","purpose":"a"},)"
                     R"({"epoch":1.0,"message":"a"},{"epoch":3,"message":"a"}])");
  // The rest is written as the listener writes a list: valid alarms only,
  // without "purpose".
  auto written = settle_fired_alarms(file(), fired_once({{"a", 1}, {"b", 2}, {"a", 1}}));
  EXPECT_EQ(read_file(file()), R"([{"epoch":1,"message":"a"},{"epoch":3,"message":"a"}])");
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->entries, (std::vector<PulseEntry>{{"a", 1}, {"a", 3}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, RemoveOfLastEntryLeavesEmptyArray) {
  append_alarm(kiv_home(), "ava", 1, "a");
  ASSERT_TRUE(settle_fired_alarms(file(), fired_once({{"a", 1}})));
  EXPECT_EQ(read_file(file()), "[]");
}

// Nothing to remove: the file keeps its content and its time, so a listener
// does not reload it for nothing.
TEST_F(PulseFile, RemoveWithoutMatchLeavesFileUntouched) {
  const std::string content = R"([{"epoch":1,"message":"a","purpose":"a"}])";
  const std::string unusable[] = {content, "not json", "{}"};
  for (const auto& text : unusable) {
    write_file(file(), text);
    fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(24));
    // Read back: the file system keeps the time at its own resolution.
    auto old_time = fs::last_write_time(file());
    auto removed = settle_fired_alarms(file(), fired_once({{"a", 2}, {"b", 1}}));
    EXPECT_TRUE(removed && !*removed) << text;
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(fs::last_write_time(file()), old_time) << text;
  }
  (void)settle_fired_alarms(file("nobody"), fired_once({{"a", 1}}));  // only its effect is checked
  EXPECT_FALSE(fs::exists(file("nobody")));
}

// A recurring alarm carries its period in "every", after the members the
// original format knows; a member that is no period leaves a one-shot alarm.
TEST_F(PulseFile, RecurringAlarmKeepsItsPeriodThroughEveryWriter) {
  const AlarmPeriod ten_minutes{600, AlarmPeriod::Unit::seconds};
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 7, "tick", ten_minutes));
  EXPECT_EQ(read_file(file()), R"([{"epoch":7,"message":"tick","purpose":"tick","every":"10m"}])");
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"tick", 7, ten_minutes}}));
  write_pulse_file(file(), {{"daily", 8, AlarmPeriod{1, AlarmPeriod::Unit::days}}, {"once", 9}});
  EXPECT_EQ(read_file(file()),
            R"([{"epoch":8,"message":"daily","every":"1d"},{"epoch":9,"message":"once"}])");

  write_file(file(),
             R"([{"epoch":1,"message":"a","every":600},{"epoch":2,"message":"b","every":"0"},)"
             R"({"epoch":3,"message":"c","every":"1w"},{"epoch":4,"message":"d","every":null}])");
  EXPECT_EQ(load_pulse_file(file()).entries,
            (std::vector<PulseEntry>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
}

// A listener built to the original rules (an array of objects with an integer
// "epoch" and a string "message", other members ignored) reads a recurring
// alarm as an alarm; when it rewrites the file, the alarm is a one-shot one.
TEST_F(PulseFile, AnOlderReaderStillReadsRecurringAlarms) {
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1900000000, "standup",
                             AlarmPeriod{1, AlarmPeriod::Unit::days}));
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1900000100, "once"));
  auto old = nlohmann::json::parse(read_file(file()));
  ASSERT_TRUE(old.is_array());
  std::vector<PulseEntry> read_by_old;
  for (const auto& element : old)
    if (element.is_object() && element.contains("epoch") && element["epoch"].is_number_integer() &&
        element.contains("message") && element["message"].is_string())
      read_by_old.push_back(
          {element["message"].get<std::string>(), element["epoch"].get<int64_t>()});
  EXPECT_EQ(read_by_old, (std::vector<PulseEntry>{{"standup", 1900000000}, {"once", 1900000100}}));

  // The older listener's rewrite after firing the second alarm.
  write_file(file(), R"([{"epoch":1900000000,"message":"standup"}])");
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"standup", 1900000000}}));
}

// The drain's rewrite puts a fired recurring alarm's next occurrence where it
// stood; a series cancelled before the rewrite is not brought back.
TEST_F(PulseFile, SettleReArmsInPlaceUnlessTheSeriesIsGone) {
  const AlarmPeriod two{2, AlarmPeriod::Unit::seconds};
  write_pulse_file(file(), {{"tick", 10, two}, {"later", 50}, {"tick", 10}});
  const std::vector<FiredAlarm> first = {rearmed({"tick", 10, two}, 12)};
  auto written = settle_fired_alarms(file(), first);
  ASSERT_TRUE(written && *written);
  const std::vector<PulseEntry> expected = {{"tick", 12, two}, {"later", 50}, {"tick", 10}};
  EXPECT_EQ((*written)->entries, expected);
  EXPECT_EQ(load_pulse_file(file()).entries, expected);

  ASSERT_TRUE(cancel_alarms(file(), "tick"));
  const std::vector<FiredAlarm> second = {rearmed({"tick", 12, two}, 14)};
  auto after_cancel = settle_fired_alarms(file(), second);
  ASSERT_TRUE(after_cancel);
  EXPECT_FALSE(*after_cancel);
  const std::vector<PulseEntry> left = {{"later", 50}};
  EXPECT_EQ(load_pulse_file(file()).entries, left);
  EXPECT_EQ(apply_owed(left, second), left);
}

}  // namespace
}  // namespace kiv::dorv
