/*
 * Tests the info record in both directions, as text and as a file in a perch. Most cases start
 * from info_text, which builds a valid record in the key order of serialize_info, so that a text
 * can be both the input and the expected output. Accepted texts are parsed, compared and written
 * again; rejected ones only have to fail. The file tests then show how the same strict parsing
 * decides what read_info_pid returns and whether mark_busy touches a file at all.
 */
#include "common/info_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/types.h"
#include "test_support.h"

namespace kiv {
namespace {

// A valid record text with the pid and state given as raw JSON and any extra
// members appended.
std::string info_text(std::string_view pid = "4242", std::string_view state = "\"listener\"",
                      std::string_view extra = "") {
  // The pid and the state are inserted as raw JSON, so a text value must bring its own quotes. The
  // extra part follows the state directly and therefore has to begin with a comma.
  std::string text = R"({"dorv_id":"a1","started":"2025-01-02 03:04:05 PST","mode":"msg","pid":)";
  text += pid;
  text += R"(,"session_id":"s1","state":)";
  text += state;
  text += extra;
  text += "}";
  return text;
}

TEST(InfoJson, SerialisesTheExampleRecordAsOneCompactLine) {
  InfoJson info;
  info.dorv_id = "a1";
  info.started = "2025-01-02 03:04:05 PST";
  info.mode = "msg";
  info.pid = PidValue{4242u};
  info.session_id = "s1";
  info.state = PerchState::listener;
  EXPECT_EQ(serialize_info(info), info_text());
  EXPECT_EQ(parse_info(info_text()), info);
}

TEST(InfoJson, SerialisesEveryMemberInTheFixedOrder) {
  // The keys come in the reverse of the written order, so the comparison below fails if the writer
  // follows the input. The cwd holds an escaped quote and a newline, which must be decoded and
  // escaped again.
  auto info = parse_info(
      R"({"project_history":["p1","p2"],"cwd":"C:/w \"q\"\n","agent_id":"ag","parent_id":"pa",)"
      R"("parent_pid":7,"state":"psyche","session_id":"s","pid":"BUSY","mode":"m",)"
      R"("started":"st","dorv_id":"d"})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(serialize_info(*info),
            R"({"dorv_id":"d","started":"st","mode":"m","pid":"BUSY","session_id":"s",)"
            R"("state":"psyche","parent_pid":7,"parent_id":"pa","agent_id":"ag",)"
            R"("cwd":"C:/w \"q\"\n","project_history":["p1","p2"]})");
}

// A mode text from the command line may hold any bytes; writing must not throw.
TEST(InfoJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
  auto info = new_info("a1", "m\xff", 1, "s1", PerchState::listener, {}, {});
  // The byte 0xff cannot occur in UTF-8. The dump leaves non-ASCII characters unescaped, so the
  // text holds the replacement character itself and not a backslash sequence.
  auto text = serialize_info(info);
  EXPECT_NE(text.find("\"mode\":\"m\uFFFD\""), std::string::npos) << text;
}

TEST(InfoJson, NewInfoStartsNowWithANumericPid) {
  auto info = new_info("a1", "msg", 77, "s1", PerchState::live, 9u, "C:/work");
  EXPECT_EQ(info.dorv_id, "a1");
  EXPECT_EQ(info.mode, "msg");
  EXPECT_EQ(info.pid, PidValue{77u});
  EXPECT_EQ(info.session_id, "s1");
  EXPECT_EQ(info.state, PerchState::live);
  EXPECT_EQ(info.parent_pid, 9u);
  EXPECT_EQ(info.cwd, "C:/work");
  EXPECT_FALSE(info.parent_id || info.agent_id);
  EXPECT_TRUE(info.project_history.empty());
  // The time comes from the clock, so only its shape is checked: date, time and one of three zone
  // names. regex_match has to cover the whole string, so extra text would fail as well.
  EXPECT_TRUE(
      std::regex_match(info.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << info.started;
}

TEST(InfoJson, PerchStateNamesAreCaseSensitive) {
  const std::pair<PerchState, const char*> states[] = {
      {PerchState::listener, "listener"}, {PerchState::capsule, "capsule"},
      {PerchState::live, "live"},         {PerchState::psyche, "psyche"},
      {PerchState::spine, "spine"},       {PerchState::touch, "touch"},
      {PerchState::working, "working"}};
  for (auto [state, name] : states) {
    EXPECT_EQ(perch_state_name(state), name);
    EXPECT_EQ(parse_perch_state(name), state);
    // The name is wrapped in quotes because info_text inserts it as raw JSON; without them the
    // text would not parse.
    auto info = parse_info(info_text("1", std::string("\"") + name + "\""));
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->state, state);
  }
  EXPECT_FALSE(parse_perch_state("Working"));
  EXPECT_FALSE(parse_info(info_text("1", "\"Working\"")));
}

// One text that must parse. Where the record drops something, such as a null or an unknown key,
// written is shorter than text.
struct AcceptedCase {
  const char* name;
  std::string text;
  PidValue pid;
  // Empty when the record has no parent pid, whether the key is absent or null.
  std::optional<uint32_t> parent_pid;
  std::string written;  // the record serialised again
};

TEST(InfoJson, AcceptedRecordsAndTheirWriteBack) {
  // The pid is tried as a JSON number first and as text second, and digits in quotes are not a
  // number, so "1234" stays text and is written back with its quotes. 4294967295 is the largest
  // value of 32 unsigned bits; one more is among the rejected records.
  const AcceptedCase cases[] = {
      {"busy text pid", info_text("\"BUSY\""), PidValue{"BUSY"}, {}, info_text("\"BUSY\"")},
      {"numeric string stays text",
       info_text("\"1234\""),
       PidValue{"1234"},
       {},
       info_text("\"1234\"")},
      {"pid zero", info_text("0"), PidValue{0u}, {}, info_text("0")},
      {"largest pid", info_text("4294967295"), PidValue{4294967295u}, {}, info_text("4294967295")},
      {"empty history left out",
       info_text("1", "\"listener\"", R"(,"project_history":[])"),
       PidValue{1u},
       {},
       info_text("1")},
      {"null optionals mean none",
       info_text("1", "\"listener\"",
                 R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"),
       PidValue{1u},
       {},
       info_text("1")},
      {"unknown keys dropped",
       info_text("1", "\"listener\"", R"(,"note":"x","deep":{"a":[1,{"b":2}]})"),
       PidValue{1u},
       {},
       info_text("1")},
      {"parent pid kept", info_text("1", "\"listener\"", R"(,"parent_pid":12)"), PidValue{1u}, 12u,
       info_text("1", "\"listener\"", R"(,"parent_pid":12)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_info(c.text);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->pid, c.pid);
    EXPECT_EQ(info->parent_pid, c.parent_pid);
    EXPECT_TRUE(info->project_history.empty());
    EXPECT_EQ(serialize_info(*info), c.written);
  }
}

TEST(InfoJson, KeysInAnyOrderAndSurroundingWhiteSpace) {
  // An empty mode is accepted: a required text must be present and be a string, but its content is
  // not checked.
  auto info = parse_info(
      " {\n \"state\" : \"touch\", \"session_id\":\"s\", \"pid\":5, \"mode\":\"\",\n"
      " \"started\":\"t\", \"dorv_id\":\"x\"}\n");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(serialize_info(*info),
            R"({"dorv_id":"x","started":"t","mode":"","pid":5,"session_id":"s","state":"touch"})");
}

TEST(InfoJson, RejectedRecords) {
  // Several cases sit just beside an accepted one. 12.0 is parsed as a floating-point number, so
  // it is no pid although its value is whole. A null project_history fails, while a null cwd means
  // none. Keys are tracked for each open object, so the repeated "k" is found inside an array too.
  // The deeply nested member closes all of its 100000 brackets, so it is the depth limit that
  // refuses it and not the syntax.
  const std::pair<const char*, std::string> cases[] = {
      {"pid above u32", info_text("4294967296")},
      {"negative pid", info_text("-1")},
      {"fractional pid", info_text("12.5")},
      {"integral fraction pid", info_text("12.0")},
      {"pid true", info_text("true")},
      {"pid null", info_text("null")},
      {"pid array", info_text("[1]")},
      {"pid object", info_text("{}")},
      {"state wrong case", info_text("1", "\"Working\"")},
      {"state unknown", info_text("1", "\"idle\"")},
      {"state number", info_text("1", "3")},
      {"duplicate pid", info_text("1", "\"listener\"", R"(,"pid":2)")},
      {"duplicate unknown key", info_text("1", "\"listener\"", R"(,"note":1,"note":1)")},
      {"duplicate nested key", info_text("1", "\"listener\"", R"(,"x":[{"k":1,"k":2}])")},
      {"missing pid",
       R"({"dorv_id":"a","started":"s","mode":"m","session_id":"s","state":"live"})"},
      {"missing state", R"({"dorv_id":"a","started":"s","mode":"m","pid":1,"session_id":"s"})"},
      {"missing dorv_id", R"({"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})"},
      {"dorv_id not text",
       R"({"dorv_id":1,"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})"},
      {"mode null",
       R"({"dorv_id":"a","started":"s","mode":null,"pid":1,"session_id":"s","state":"live"})"},
      {"parent pid negative", info_text("1", "\"listener\"", R"(,"parent_pid":-1)")},
      {"parent pid text", info_text("1", "\"listener\"", R"(,"parent_pid":"12")")},
      {"cwd number", info_text("1", "\"listener\"", R"(,"cwd":5)")},
      {"history null", info_text("1", "\"listener\"", R"(,"project_history":null)")},
      {"history of numbers", info_text("1", "\"listener\"", R"(,"project_history":[1])")},
      {"not an object", "[1]"},
      {"empty text", ""},
      {"truncated", info_text().substr(0, 40)},
      {"trailing garbage", info_text() + "x"},
      {"two objects", info_text() + info_text()},
      {"invalid utf-8", info_text("1", "\"listener\"", ",\"note\":\"\xff\"")},
      {"member nested too deeply",
       info_text("1", "\"listener\"",
                 ",\"note\":" + std::string(100000, '[') + std::string(100000, ']'))},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_info(text)) << name;
}

TEST(InfoJson, PidOfNoVariantFailsWithTheUntaggedEnumText) {
  // Each value is present but is neither a string nor an integer from 0 to 4294967295, so read_pid
  // reaches its last return. The members read before the pid are valid in info_text, so no other
  // error comes first.
  for (const char* pid : {"4294967296", "-1", "12.5", "true", "null", "[]", "{}"}) {
    auto info = parse_info(info_text(pid));
    ASSERT_FALSE(info) << pid;
    EXPECT_EQ(info.error().message, "data did not match any variant of untagged enum PidValue")
        << pid;
  }
}

TEST(InfoJson, ReadInfoPidGivesOnlyANumericPidOfAWellFormedFile) {
  testing::TempDir perch;
  EXPECT_EQ(read_info_pid(perch.path()), std::nullopt) << "no file";
  // A text pid and a broken file give the same nullopt, so a caller cannot tell a busy record from
  // an unreadable one by this function. The last text ends inside the value of "started".
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {info_text("4242"), 4242u},
      {info_text("\"BUSY\""), std::nullopt},
      {info_text("\"1234\""), std::nullopt},
      {info_text("4294967296"), std::nullopt},
      {info_text("-1"), std::nullopt},
      {info_text("12.5"), std::nullopt},
      {info_text("1", "\"listener\"", R"(,"pid":2)"), std::nullopt},
      {info_text().substr(0, 30), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    testing::write_file(perch.path() / "info.json", text);
    EXPECT_EQ(read_info_pid(perch.path()), expected) << text;
  }
}

TEST(InfoJson, MarkBusyRewritesOnlyAValidRecord) {
  testing::TempDir perch;
  const std::filesystem::path file = perch.path() / "info.json";
  mark_busy(file);
  EXPECT_FALSE(std::filesystem::exists(file));  // missing stays missing

  // The second text is a valid JSON object but lacks required keys, so it must not be given a pid.
  // The last one repeats "mode"; rewriting it would keep one of the two values and lose the other,
  // so the file has to stay as it is, byte for byte.
  const std::string malformed[] = {"not json", R"({"dorv_id":"agent-a"})", "",
                                   info_text("4242", "\"listener\"", R"(,"mode":"again")")};
  for (const std::string& bad : malformed) {
    testing::write_file(file, bad);
    mark_busy(file);
    EXPECT_EQ(testing::read_file(file), bad);
  }
}

// Members that the record does not define belong to whoever wrote them: the
// busy mark changes the pid alone and leaves every other member, and the
// order of all of them, as the file had them.
TEST(InfoJson, MarkBusyKeepsUnknownKeysAndTheirOrder) {
  testing::TempDir perch;
  const std::filesystem::path file = perch.path() / "info.json";
  // Going through serialize_info would drop "note", "extra" and the null parent_pid and would
  // reorder the rest. The mark edits an order-keeping document instead, so the pid stays the third
  // member.
  testing::write_file(file, R"({"note":1,"state":"working","pid":7,"session_id":"s","mode":"m",)"
                            R"("started":"t","dorv_id":"agent-a","parent_pid":null,)"
                            R"("project_history":["p"],"extra":{"deep":[true,"x"]}})");
  mark_busy(file);
  EXPECT_EQ(testing::read_file(file),
            R"({"note":1,"state":"working","pid":"BUSY","session_id":"s","mode":"m",)"
            R"("started":"t","dorv_id":"agent-a","parent_pid":null,)"
            R"("project_history":["p"],"extra":{"deep":[true,"x"]}})");

  // A record as start-up writes it reads back as the same record, busy.
  InfoJson info = new_info("a1", "msg", 4242, "s1", PerchState::live, 7u, "/w");
  // Both writers dump compactly with the same settings, so the marked file can be compared with
  // serialize_info as text.
  testing::write_file(file, serialize_info(info));
  mark_busy(file);
  info.pid = PidValue{std::string("BUSY")};
  EXPECT_EQ(testing::read_file(file), serialize_info(info));
}

}  // namespace
}  // namespace kiv
