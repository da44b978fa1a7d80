/*
 * Tests the pulse file's operations against real files in a temporary home. Cases typically
 * prepare the file through a writer or as raw text, run an operation, then compare either the
 * exact bytes or the entries that load_pulse_file returns. Byte comparisons pin the stored format,
 * including member order, while entry comparisons pin what a reader accepts. The fixture makes the
 * pulse folder first, so tests about a missing folder have to delete it themselves.
 */
#include "dorv/pulse_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/json_limited.h"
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
    // Temporary files and malformed files kept aside end in neither suffix, so both are reported:
    // "ava.json.tmp" is listed, while "ava.json.lock" is skipped because a lock file may stay
    // after its writer is done.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(make_pulse_dir(kiv_home()))) {
      std::string name = item.path().filename().string();
      if (name.ends_with(".json") || name.ends_with(".json.lock")) continue;
      names.push_back(name);
    }
    return names;
  }
};

TEST_F(PulseFile, FileLivesInPulseDirectoryUnderAgentName) {
  EXPECT_EQ(file("ava"), home() / "pulses" / "ava.json");
}

TEST_F(PulseFile, AppendCreatesFileWithEpochMessagePurpose) {
  append_alarm(kiv_home(), "ava", 1700000000, "wake up");
  // The exact text fixes the member order and the absence of whitespace, and shows that the
  // message is stored twice, as "message" and as "purpose".
  EXPECT_EQ(read_file(file()), R"([{"epoch":1700000000,"message":"wake up","purpose":"wake up"}])");
  EXPECT_TRUE(leftovers().empty());
}

// A scheduler can run before any listener has made the pulse folder: the
// alarm must still be stored, by every writer.
TEST_F(PulseFile, WritersMakeAMissingPulseFolder) {
  // The fixture's constructor has already made the folder, so it is removed again before each of
  // the three writers.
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

// Both alarms share epoch 5 and "b" goes in before "a", so sorting by message or merging by epoch
// would change the text.
TEST_F(PulseFile, AppendKeepsCallOrderAndDuplicates) {
  append_alarm(kiv_home(), "ava", 5, "b");
  append_alarm(kiv_home(), "ava", 5, "a");
  EXPECT_EQ(read_file(file()),
            R"([{"epoch":5,"message":"b","purpose":"b"},{"epoch":5,"message":"a","purpose":"a"}])");
}

// The four cases are valid JSON that is an object, a truncated list, a list whose string is not
// UTF-8, and an empty file. Each must give way to a list holding the new alarm alone. Leftovers
// are not checked here, since a writer may keep the old content beside the new file.
TEST_F(PulseFile, AppendReplacesContentThatIsNoArray) {
  const std::string cases[] = {R"({"epoch":1,"message":"m"})", "[{\"epoch\":", "[\"\xff\xfe\"]",
                               ""};
  for (const auto& content : cases) {
    write_file(file(), content);
    append_alarm(kiv_home(), "ava", 9, "x");
    EXPECT_EQ(read_file(file()), R"([{"epoch":9,"message":"x","purpose":"x"}])") << content;
  }
}

// Neither 7 nor an alarm with epoch 1.5 would load as an entry. They survive because appending
// edits the parsed JSON list instead of rebuilding it from entries, and even the unknown "extra"
// member keeps its place.
TEST_F(PulseFile, AppendKeepsForeignElementsAsTheyStand) {
  write_file(file(), R"([7,{"epoch":1.5,"message":"m","extra":[true,null]}])");
  append_alarm(kiv_home(), "ava", 2, "n");
  EXPECT_EQ(read_file(file()), R"([7,{"epoch":1.5,"message":"m","extra":[true,null]},)"
                               R"({"epoch":2,"message":"n","purpose":"n"}])");
}

TEST_F(PulseFile, AppendRefusesInvalidAgentId) {
  // append_alarm returns nothing, so a refusal shows only in what is on disk. The id is checked
  // before any path is built from it.
  for (std::string id : {"", "..", "../ava", "a/b", "a\\b"}) append_alarm(kiv_home(), id, 1, "m");
  // An empty folder also rules out a lock file made for a refused id.
  EXPECT_TRUE(fs::is_empty(make_pulse_dir(kiv_home())));
  // This is where "../ava" would land if it were joined to the pulse folder unchecked.
  EXPECT_FALSE(fs::exists(home() / "ava.json"));
}

// Whoever may write the pulse folder can leave a link at the writers' fixed
// side-file names; no writer may write, create or truncate through it.
TEST_F(PulseFile, WritersNeverFollowALinkAtTheTemporaryOrLockName) {
  const fs::path victim = make_pulse_dir(kiv_home()).parent_path() / "victim.txt";
  write_file(victim, "precious");
  // The lock link dangles on purpose: opening it with creation through the link would make this
  // target appear.
  const fs::path absent_target = home() / "created-through-lock-link";
  std::error_code ec;
  fs::create_symlink(victim, make_pulse_dir(kiv_home()) / "ava.json.tmp", ec);
  if (ec) GTEST_SKIP() << "this system cannot make symbolic links here: " << ec.message();
  fs::create_symlink(absent_target, make_pulse_dir(kiv_home()) / "ava.json.lock", ec);
  ASSERT_FALSE(ec) << ec.message();

  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1, "one"));
  write_pulse_file(file(), {{"two", 2}});
  // Making the link again succeeds only if the name is free, so this step also shows that the
  // earlier writers left nothing at the temporary name.
  fs::create_symlink(victim, make_pulse_dir(kiv_home()) / "ava.json.tmp", ec);
  ASSERT_FALSE(ec) << ec.message();
  append_alarm(kiv_home(), "ava", 3, "three");

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(absent_target));
  // "one" is absent because write_pulse_file replaced the whole list before "three" was appended.
  EXPECT_EQ(load_pulse_file(file()).entries, (std::vector<PulseEntry>{{"two", 2}, {"three", 3}}));
  // symlink_status looks at the link itself, so a link left behind would be found whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(make_pulse_dir(kiv_home()) / "ava.json.tmp")));
}

TEST_F(PulseFile, ScheduleReportsWhetherTheFileHoldsTheAlarm) {
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 1, "kept"));
  // Taken after a successful write, so the comparison at the end shows that none of the three
  // failed calls altered the file.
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
  // The id and message are valid here, so the failure can come only from writing. Its kind must
  // therefore differ from invalid_argument, and its message must name the path that was in the
  // way.
  auto blocked = schedule_alarm(kiv_home(), "ava", 3, "lost");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().kind, ErrorKind::invalid_argument);
  EXPECT_NE(blocked.error().message.find("ava.json.tmp"), std::string::npos)
      << blocked.error().message;
  EXPECT_EQ(read_file(file()), before);
}

// Tests both sides of the limit: kMaxAgentIdBytes bytes are accepted and one more is refused. The
// accepted id must also leave room in a file name for the suffixes the writers add, such as
// ".json.lock".
TEST_F(PulseFile, TheLongestAcceptedIdHasItsAlarmsWritten) {
  const std::string longest(kMaxAgentIdBytes, 'a');
  ASSERT_TRUE(schedule_alarm(kiv_home(), longest, 4, "long"));
  EXPECT_EQ(load_pulse_file(file(longest)).entries, (std::vector<PulseEntry>{{"long", 4}}));
  EXPECT_FALSE(schedule_alarm(kiv_home(), longest + "a", 4, "too long"));
}

// Writing a value back recurses once per level of nesting: a file nested
// far deeper than any alarm file is unreadable content, which the next
// write replaces, instead of a stack overflow in every later writer.
TEST_F(PulseFile, DeeplyNestedContentIsUnreadableAndReplaced) {
  constexpr int kLevels = 200000;
  write_file(file(), std::string(kLevels, '[') + std::string(kLevels, ']'));
  // Loading must cope with the nesting as well, giving no entries instead of failing.
  EXPECT_TRUE(load_pulse_file(file()).entries.empty());
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 5, "after"));
  EXPECT_EQ(read_file(file()), R"([{"epoch":5,"message":"after","purpose":"after"}])");

  // A nesting within the limit stays as parsed.
  const std::string nested =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  // The outer brackets add one level to the kMaxJsonDepth - 1 inside, so this list sits exactly at
  // the limit and must be kept byte for byte.
  write_file(file(), "[" + nested + "]");
  ASSERT_TRUE(schedule_alarm(kiv_home(), "ava", 6, "kept"));
  EXPECT_EQ(read_file(file()), "[" + nested + R"(,{"epoch":6,"message":"kept","purpose":"kept"}])");
}

TEST_F(PulseFile, LoadKeepsOnlyValidAlarmsInFileOrder) {
  // An epoch must be an integer in the JSON text: 1.0 and 1e3 are whole numbers but parse as
  // floating point, so they are skipped. 9223372036854775808 and -9223372036854775809 each lie one
  // step outside the signed 64-bit range, while the two limits themselves are kept. Zero and
  // negative epochs are valid.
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
  // The missing time is what tells an absent file from one that exists without alarms.
  EXPECT_FALSE(snapshot.modified.has_value());
}

TEST_F(PulseFile, LoadOfUnusableContentHasTimeButNoEntries) {
  // Only "[]" is a proper list here; the last case is well-formed JSON apart from \xc0\xaf, an
  // overlong encoding that UTF-8 forbids.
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

// The later epoch comes first and stays first, so writing does not sort. "purpose" is missing
// because PulseEntry has no field for it.
TEST_F(PulseFile, WriteKeepsListOrderWithoutPurpose) {
  write_pulse_file(file(), {{"later", 20}, {"sooner", -10}});
  EXPECT_EQ(read_file(file()),
            R"([{"epoch":20,"message":"later"},{"epoch":-10,"message":"sooner"}])");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, MessagesSurviveWriteAppendAndLoad) {
  // These need JSON escaping or hold multi-byte text. The string with an embedded NUL is built
  // with its length, 6, because the plain constructor would stop at the NUL and test only "nul".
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
  // The second round goes through append_alarm into another agent's file, which starts out
  // missing, so the same expected entries apply. With epoch 42 throughout, only the message and
  // its position tell entries apart.
  for (const auto& m : messages) append_alarm(kiv_home(), "bo", 42, m);
  EXPECT_EQ(load_pulse_file(file("bo")).entries, entries);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, RemoveTakesExactlyTheFiredEntriesAndKeepsTheRest) {
  // Three elements are a valid "a" at epoch 1, but only two such alarms fired, so the first two go
  // and the third stays. "b" at 2 goes, and "a" at 3 stays because its epoch differs. The bare 7
  // and the element with epoch 1.0 are not valid alarms and vanish in the rewrite. "purpose" plays
  // no part in matching.
  write_file(file(), R"([{"epoch":1,"message":"a","purpose":"a"},7,{"epoch":2,"message":"b"},)"
                     R"({"epoch":1,"message":"a"},{"epoch":1,"message":"a","purpose":"a"},)"
                     R"({"epoch":1.0,"message":"a"},{"epoch":3,"message":"a"}])");
  // The rest is written as the listener writes a list: valid alarms only,
  // without "purpose".
  auto written = remove_fired_entries(file(), {{"a", 1}, {"b", 2}, {"a", 1}});
  EXPECT_EQ(read_file(file()), R"([{"epoch":1,"message":"a"},{"epoch":3,"message":"a"}])");
  // The first test is for success, the second for a snapshot being present, which means that the
  // file was rewritten.
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->entries, (std::vector<PulseEntry>{{"a", 1}, {"a", 3}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PulseFile, RemoveOfLastEntryLeavesEmptyArray) {
  append_alarm(kiv_home(), "ava", 1, "a");
  ASSERT_TRUE(remove_fired_entries(file(), {{"a", 1}}));
  // The file remains as an empty list instead of being deleted.
  EXPECT_EQ(read_file(file()), "[]");
}

// Nothing to remove: the file keeps its content and its time, so a listener
// does not reload it for nothing.
TEST_F(PulseFile, RemoveWithoutMatchLeavesFileUntouched) {
  const std::string content = R"([{"epoch":1,"message":"a","purpose":"a"}])";
  const std::string unusable[] = {content, "not json", "{}"};
  for (const auto& text : unusable) {
    write_file(file(), text);
    // Setting the time back a day makes a rewrite visible even on a file system with coarse
    // timestamps.
    fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(24));
    // Read back: the file system keeps the time at its own resolution.
    auto old_time = fs::last_write_time(file());
    // Each fired alarm agrees with the stored one in just one field, the message "a" or the epoch
    // 1, so neither may match.
    auto removed = remove_fired_entries(file(), {{"a", 2}, {"b", 1}});
    // Success without a snapshot: finding nothing to remove is not an error, even when the content
    // is no list.
    EXPECT_TRUE(removed && !*removed) << text;
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(fs::last_write_time(file()), old_time) << text;
  }
  (void)remove_fired_entries(file("nobody"), {{"a", 1}});  // only its effect is checked
  // Removing from a missing file must not create it.
  EXPECT_FALSE(fs::exists(file("nobody")));
}

}  // namespace
}  // namespace kiv::dorv
