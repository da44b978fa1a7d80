/*
 * Pins down three functions with tables of inputs and results: check_agent_id judges an id as it
 * stands, agent_id_from_name makes an id out of any name, and check_chosen_agent_id accepts only
 * the form the latter makes, apart from upper-case ASCII letters. One input can fare differently
 * in each: ".hidden" passes the first, becomes "hidden" in the second and is refused by the third.
 */
#include "common/agent_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(AgentId, AcceptsIdsThatNameOnePerch) {
  // Several of these are near misses of device names: "COM" lacks the digit, "LPT10" has two, and
  // "console" and "nullable" merely begin like one.
  for (const std::string id :
       {"agent-1", "a", ".hidden", "name with spaces", "caf\xC3\xA9", "x.y_z~1", "\xF0\x9F\x90\xA6",
        "console", "COM", "LPT10", "nullable", "a.b"}) {
    EXPECT_TRUE(check_agent_id(id)) << id;
  }
  // The longest id whose lock file name "<id>.json.lock" fits in 255 bytes.
  EXPECT_TRUE(check_agent_id(std::string(kMaxAgentIdBytes, 'x')));
  // 255 less the 10 bytes of ".json.lock".
  EXPECT_EQ(kMaxAgentIdBytes, 245u);
}

TEST(AgentId, RefusesIdsThatCouldNameAnotherPath) {
  struct Case {
    std::string id;
    std::string message;
  };
  // Whole messages are compared, so the order of the rules matters too: "..." also ends with a
  // dot, but is reported as a directory name because that rule comes first. Control characters are
  // expected as visible text, a newline as the four characters \x0A, and the stray byte 0xFF as
  // U+FFFD. The NUL case passes its length, since a string made from the bare literal would end at
  // "a".
  const Case cases[] = {
      {"", "invalid agent id \"\": is empty"},
      {".", "invalid agent id \".\": names a directory of its own"},
      {"..", "invalid agent id \"..\": names a directory of its own"},
      {"a/b", "invalid agent id \"a/b\": contains \"/\""},
      {"../x", "invalid agent id \"../x\": contains \"/\""},
      {"a\\b", "invalid agent id \"a\\b\": contains \"\\\""},
      {"C:x", "invalid agent id \"C:x\": contains \":\""},
      {"a\nb", "invalid agent id \"a\\x0Ab\": contains a control character"},
      {"a\x7F", "invalid agent id \"a\\x7F\": contains a control character"},
      {"\x1B[31m", "invalid agent id \"\\x1B[31m\": contains a control character"},
      {std::string("a\0b", 3), "invalid agent id \"a\\x00b\": contains NUL"},
      {"a\xFF", "invalid agent id \"a\xEF\xBF\xBD\": is not valid UTF-8"},
      {"...", "invalid agent id \"...\": names a directory of its own"},
      {"a.", "invalid agent id \"a.\": ends with a dot or a space"},
      {"a ", "invalid agent id \"a \": ends with a dot or a space"},
      {"CON", "invalid agent id \"CON\": is a device name on Windows"},
      {"nul.json", "invalid agent id \"nul.json\": is a device name on Windows"},
      {"com7", "invalid agent id \"com7\": is a device name on Windows"},
      {"Lpt1.x", "invalid agent id \"Lpt1.x\": is a device name on Windows"},
      {"COM0", "invalid agent id \"COM0\": is a device name on Windows"},
      {"conin$", "invalid agent id \"conin$\": is a device name on Windows"},
      {"COM\u00B2", "invalid agent id \"COM\u00B2\": is a device name on Windows"},
      {"a,b", "invalid agent id \"a,b\": contains \",\""},
      {"--all", "invalid agent id \"--all\": starts with \"-\""},
      {"-rf", "invalid agent id \"-rf\": starts with \"-\""},
      {"-", "invalid agent id \"-\": starts with \"-\""},
      {std::string(246, 'x'),
       "invalid agent id \"" + std::string(246, 'x') +
           "\": is 246 bytes long; at most 245 fit, as its alarm lock file \"<id>.json.lock\" "
           "must stay within the 255-byte limit of a file name"},
  };
  for (const auto& c : cases) {
    const auto checked = check_agent_id(c.id);
    // PrintToString shows control bytes escaped, so a failing case stays readable.
    ASSERT_FALSE(checked) << testing::PrintToString(c.id);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_argument);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(AgentIdFromName, KeepsLettersDigitsDashUnderscoreDotAndNeverStartsWithAnOption) {
  // Replacement comes before trimming: "$(rm -rf ~)" first becomes "--rm--rf---", then loses its
  // leading dashes but keeps the trailing ones. "nul" comes through unchanged, is refused by
  // check_agent_id and so falls back to "agent". Some literals are split in two because a hex
  // escape would otherwise swallow a following letter such as "c" or "b".
  const std::pair<std::string, std::string> cases[] = {
      {"api", "api"},
      {"MyProject", "myproject"},
      {"R&D", "r-d"},
      {"Tom's notes", "tom-s-notes"},
      {"semi;colon", "semi-colon"},
      {"quo\"te", "quo-te"},
      {"-lead", "lead"},
      {"--all", "all"},
      {"-rf", "rf"},
      {".hidden", "hidden"},
      {"..", "agent"},
      {"-.-", "agent"},
      {"", "agent"},
      {"\x1B[31mred", "31mred"},
      {"a/b\\c:d", "a-b-c-d"},
      {"tab\there", "tab-here"},
      {"v1.2_x", "v1.2_x"},
      {"trailing.", "trailing"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // letters beyond ASCII stay as they are
      {"\xC3\x89"
       "cole",
       "\xC3\x89"
       "cole"},  // and keep their case
      {"a\xC2\x9B"
       "b",
       "a-b"},                    // the 8-bit CSI, U+009B
      {"x\xE2\x80\xAEy", "x-y"},  // a right-to-left override
      {"bad\xFF"
       "byte",
       "bad-byte"},
      {"nul", "agent"},  // a device name on Windows
      {"$(rm -rf ~)", "rm--rf---"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(agent_id_from_name(name), id) << testing::PrintToString(name);
    // The result, the fallback "agent" included, must also pass the stricter check for ids a user
    // chooses.
    EXPECT_TRUE(check_chosen_agent_id(agent_id_from_name(name))) << testing::PrintToString(name);
  }
  // 400 bytes are cut to 237, which is 8 below the id limit of 245.
  const std::string long_name(400, 'x');
  EXPECT_EQ(agent_id_from_name(long_name).size(), kMaxDerivedIdBytes);
  const std::string accented = "a" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
    return s;
  }();
  EXPECT_TRUE(check_agent_id(agent_id_from_name(accented))) << "cut on a character boundary";
}

TEST(AgentIdChosen, TheSessionsOwnIdFollowsTheSameRule) {
  // "Bob" is accepted as written, although agent_id_from_name would turn it into "bob".
  for (const std::string id : {"bob", "Bob", "api-2", "v1.2_x", "caf\xC3\xA9"})
    EXPECT_TRUE(check_chosen_agent_id(id)) << id;
  // "--all", "-x" and "../x" already fail check_agent_id. The others pass it and are refused only
  // for their form: ".hidden" for its first character, the rest for a character outside the kept
  // set, such as U+009B, whose two UTF-8 bytes are not control bytes to the first check.
  for (const std::string id :
       {"--all", "-x", ".hidden", "a b", "R&D", "semi;colon", "x\xC2\x9B", "../x"})
    EXPECT_FALSE(check_chosen_agent_id(id)) << testing::PrintToString(id);
}

}  // namespace
}  // namespace kiv
