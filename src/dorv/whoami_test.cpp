#include "dorv/whoami.h"

#include <gtest/gtest.h>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/types.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedCurrentDir;
using kiv::testing::write_file;

TEST(AgentIdFromName, EveryNameBecomesAValidId) {
  const std::pair<const char*, const char*> cases[] = {
      {"api", "api"},
      {"a/b\\c:d", "a-b-c-d"},
      {"my project", "my-project"},
      {"tab\there", "tab-here"},
      {"", "agent"},
      {".", "agent"},
      {"..", "agent"},
      {"café", "café"},
      {"x\x7f", "x-"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(agent_id_from_name(name), id) << name;
    EXPECT_TRUE(check_agent_id(agent_id_from_name(name))) << name;
  }
}

// A project folder "api" as the current directory and perches recorded in
// the temporary home.
class WhoamiTest : public kiv::testing::TempHomeTest {
 protected:
  WhoamiTest() : in_project_(make_project()) {
    env_.unset("KIV_AGENT");
    (void)dorvery();
  }
  fs::path make_project() {
    auto dir = root_.path() / "api";
    fs::create_directories(dir);
    return dir;
  }
  // A perch whose info.json names `pid` for `session`.
  void perch(const std::string& id, const std::string& session, PidValue pid) {
    auto info = new_info(id, "msg", 1, session, PerchState::live, std::nullopt, std::nullopt);
    info.pid = std::move(pid);
    fs::create_directories(perch_dir(dorvery(), id));
    write_file(info_path(perch_dir(dorvery(), id)), serialize_info(info));
  }
  static PidValue alive() { return PidValue{platform::current_pid()}; }

  ScopedCurrentDir in_project_;
};

TEST_F(WhoamiTest, ProjectNameMadeUniqueAmongOtherSessionsLiveListeners) {
  EXPECT_EQ(session_agent_id("s1", dorvery()).value(), "api") << "nobody listens";
  perch("api", "other", PidValue{std::string("BUSY")});
  EXPECT_EQ(session_agent_id("s1", dorvery()).value(), "api") << "no live listener holds it";
  perch("api", "other", alive());
  EXPECT_EQ(session_agent_id("s1", dorvery()).value(), "api-2");
  perch("api-2", "s1", alive());
  EXPECT_EQ(session_agent_id("s1", dorvery()).value(), "api-2") << "this session's own listener";
  EXPECT_EQ(session_agent_id("s2", dorvery()).value(), "api-3");
  EXPECT_EQ(session_agent_id(std::nullopt, dorvery()).value(), "api-3");
}

TEST_F(WhoamiTest, KivAgentWinsAndMustBeValid) {
  perch("api", "other", alive());
  env_.set("KIV_AGENT", "bob");
  EXPECT_EQ(session_agent_id("s1", dorvery()).value(), "bob");
  env_.set("KIV_AGENT", "../x");
  EXPECT_FALSE(session_agent_id("s1", dorvery()));
}

TEST_F(WhoamiTest, LiveAgentsOfSessionNeedItsIdAndALiveListener) {
  perch("a", "s1", alive());
  perch("b", "s1", PidValue{std::string("BUSY")});
  perch("c", "s2", alive());
  fs::create_directories(dorvery() / "d");
  write_file(dorvery() / "d" / "info.json", "not json");
  EXPECT_EQ(live_agents_of_session(dorvery(), "s1"), std::vector<std::string>{"a"});
  EXPECT_TRUE(live_agents_of_session(dorvery(), "s3").empty());
}

TEST_F(WhoamiTest, NothingIsCreatedForAMissingHome) {
  auto missing = root_.path() / "nowhere";
  env_.set("KIV_HOME", platform::path_to_utf8_lossy(missing));
  EXPECT_EQ(existing_dorvery(find_home()), std::nullopt);
  EXPECT_EQ(session_agent_id("s1", existing_dorvery(find_home())).value(), "api");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kiv::dorv
