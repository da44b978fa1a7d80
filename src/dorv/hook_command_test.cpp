#include "dorv/hook_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/types.h"
#include "dorv/whoami.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::write_file;
using nlohmann::json;

TEST(HookSessionId, OnlyAnObjectWithANonEmptyTextSessionId) {
  std::string deep(100000, '[');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"session_id":"s1","hook_event_name":"Stop"})", "s1"},
      {R"({"prompt":{"a":[1,2,{"b":"c"}]},"session_id":"s1"})", "s1"},
      {R"({"session_id":"s1","x":)" + deep, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["session_id","s1"])", std::nullopt},
      {R"({"session_id":7})", std::nullopt},
      {R"({"session_id":""})", std::nullopt},
      {R"({"sessionId":"s1"})", std::nullopt},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(hook_session_id(input), expected) << input.substr(0, 60);
}

TEST(SessionContext, NamesTheAgentAndHowToAnswer) {
  auto text = session_context("api-2", false);
  EXPECT_NE(text.find("\"api-2\""), std::string::npos);
  EXPECT_NE(text.find("dorv send SENDER --from api-2"), std::string::npos);
  EXPECT_EQ(text.find("Monitor tool"), std::string::npos);
  EXPECT_NE(session_context("x", true).find("dorv whoami --listen"), std::string::npos);
}

// Two live perches: "mine" of session s1 and "theirs" of session s2.
class HookTest : public kiv::testing::TempHomeTest {
 protected:
  HookTest() {
    for (const auto& [id, session] : {std::pair{"mine", "s1"}, std::pair{"theirs", "s2"}}) {
      auto info = new_info(id, "msg", platform::current_pid(), session, PerchState::live,
                           std::nullopt, std::nullopt);
      fs::create_directories(perch_dir(dorvery(), id));
      write_file(info_path(perch_dir(dorvery(), id)), serialize_info(info));
    }
  }
  static std::string input(const std::string& session) {
    return json{{"session_id", session}, {"hook_event_name", "Stop"}}.dump();
  }
  bool marker(const std::string& id, const char* name) {
    return fs::exists(perch_dir(dorvery(), id) / name);
  }
  // Every entry below the home with its size, to see that nothing changed.
  std::vector<std::pair<std::string, uintmax_t>> tree() {
    std::vector<std::pair<std::string, uintmax_t>> entries;
    for (const auto& e : fs::recursive_directory_iterator(home()))
      entries.emplace_back(platform::path_to_utf8_lossy(e.path()),
                           e.is_regular_file() ? e.file_size() : 0);
    return entries;
  }
};

TEST_F(HookTest, BusyAndIdleFollowTheSessionsAgentOnly) {
  EXPECT_EQ(run_hook("idle", input("s1"), dorvery()), 0);
  EXPECT_TRUE(marker("mine", ".idle-ready"));
  EXPECT_FALSE(marker("theirs", ".idle-ready"));
  write_file(perch_dir(dorvery(), "theirs") / ".idle-ready", "");
  EXPECT_EQ(run_hook("busy", input("s1"), dorvery()), 0);
  EXPECT_FALSE(marker("mine", ".idle-ready"));
  EXPECT_TRUE(marker("theirs", ".idle-ready"));
}

TEST_F(HookTest, BadInputUnknownSessionOrMissingHomeChangeNothing) {
  auto before = tree();
  for (const char* event : {"busy", "idle", "end"})
    for (const std::string& bad : {std::string(), std::string("{"), input("s9"), input("")})
      EXPECT_EQ(run_hook(event, bad, dorvery()), 0) << event << " " << bad;
  EXPECT_EQ(tree(), before);
  auto missing = root_.path() / "nowhere";
  env_.set("KIV_HOME", platform::path_to_utf8_lossy(missing));
  for (const char* event : {"busy", "idle", "end"})
    EXPECT_EQ(run_hook(event, input("s1"), existing_dorvery(find_home())), 0);
  EXPECT_FALSE(fs::exists(missing));
}

// The listener here is this test process, which does not stop: the hook
// leaves its marker for it and gives up after a bounded wait.
TEST_F(HookTest, EndAsksTheListenerToStopWithinABoundedWait) {
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(run_hook("end", input("s1"), dorvery()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_TRUE(marker("mine", ".stop"));
  EXPECT_FALSE(marker("theirs", ".stop"));
}

}  // namespace
}  // namespace kiv::dorv
