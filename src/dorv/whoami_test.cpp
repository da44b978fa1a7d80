#include "dorv/whoami.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/perch_lock.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedCurrentDir;
using kiv::testing::write_file;
using namespace std::chrono_literals;

// A project folder "api" as the current directory and perches recorded in
// the temporary home; a served perch is one whose lock this test holds.
class WhoamiTest : public kiv::testing::TempHomeTest {
 protected:
  WhoamiTest() : in_project_(make_project()) {
    env_.unset("KIV_AGENT");
    (void)dorvery_home();
  }
  fs::path make_project() {
    auto dir = root_.path() / "api";
    fs::create_directories(dir);
    return dir;
  }
  // A perch whose info.json names `session` and Claude Code process
  // `claude`, its pid "BUSY" as after a start-up hand-over; `served` holds
  // its lock as its listener would.
  void perch(const std::string& id, const std::string& session, bool served = true,
             std::optional<uint32_t> claude = std::nullopt) {
    auto info = new_info(id, "msg", 1, session, PerchState::live, claude, std::nullopt);
    info.pid = PidValue{std::string("BUSY")};
    fs::create_directories(perch_dir(dorvery_home(), id));
    write_file(info_path(perch_dir(dorvery_home(), id)), serialize_info(info));
    if (served)
      locks_.push_back(std::move(claim_perch(perch_dir(dorvery_home(), id), 0ms).value()));
  }
  std::string lookup(const std::string& session, uint32_t claude = 0) {
    return session_agent_id(SessionKey{session, claude}, kiv_home()).value();
  }
  std::string claim(const std::string& session, uint32_t claude) {
    return claim_session_agent(SessionKey{session, claude}, kiv_home()).value().agent_id;
  }
  // Process ids that run (this test, and a child that sleeps as another
  // Claude Code process would run) and one that does not.
  static uint32_t live_pid() { return platform::current_pid(); }
  uint32_t other_live_pid() {
    if (!other_) {
      auto child = platform::ChildProcess::start(
          {.exe = kiv::testing::sibling_executable("kiv_probe"), .args = {"sleep", "120000"}});
      if (!child) return 0;
      other_.emplace(std::move(*child));
    }
    return other_->pid();
  }
  ~WhoamiTest() override {
    if (other_) other_->kill();
  }
  static uint32_t dead_pid() { return 0x7ffffff0; }

  ScopedCurrentDir in_project_;
  std::vector<platform::FileLock> locks_;
  std::optional<platform::ChildProcess> other_;
};

TEST_F(WhoamiTest, ProjectNameMadeUniqueAmongOtherSessionsListeners) {
  EXPECT_EQ(lookup("s1"), "api") << "nobody listens";
  perch("api", "other", /*served=*/false);
  EXPECT_EQ(lookup("s1"), "api") << "no listener holds it";
  perch("api", "other");
  EXPECT_EQ(lookup("s1"), "api-2") << "a listener serves it, its pid marked BUSY";
  perch("api-2", "s1");
  EXPECT_EQ(lookup("s1"), "api-2") << "this session's own listener";
  EXPECT_EQ(lookup("s2"), "api-3");
  EXPECT_EQ(session_agent_id(std::nullopt, kiv_home()).value(), "api-3");
}

// The id a session is told at start is the one it keeps: another session
// ending does not move it to the first free name.
TEST_F(WhoamiTest, ASessionKeepsTheIdItClaimed) {
  perch("api", "first");
  EXPECT_EQ(claim("second", live_pid()), "api-2");
  locks_.clear();  // the first session's listener ends
  EXPECT_EQ(lookup("second", live_pid()), "api-2");
  EXPECT_EQ(claim("second", live_pid()), "api-2") << "a second SessionStart (/compact)";
}

TEST_F(WhoamiTest, SessionsClaimingOneAfterAnotherGetDistinctIds) {
  // Two live Claude Code processes: this test and its parent.
  const uint32_t other = other_live_pid();
  ASSERT_TRUE(other != 0 && platform::process_alive(other));
  EXPECT_EQ(claim("a", live_pid()), "api");
  EXPECT_EQ(claim("b", other), "api-2") << "a's record holds api before any listener runs";
  EXPECT_EQ(lookup("a", live_pid()), "api");
  EXPECT_EQ(lookup("b", other), "api-2");
}

TEST_F(WhoamiTest, ClearKeepsTheProcessesAgentAndResumeTakesAnEndedSessionsOne) {
  const uint32_t other = other_live_pid();
  ASSERT_TRUE(other != 0 && platform::process_alive(other));
  EXPECT_EQ(claim("before-clear", live_pid()), "api");
  EXPECT_EQ(claim("other-project-session", other), "api-2");
  EXPECT_EQ(claim("after-clear", live_pid()), "api") << "same process, new session id";
  EXPECT_EQ(lookup("before-clear", live_pid()), "api") << "the monitor keeps the old id's env";
  // A session whose process has ended is resumed by a new one.
  write_session_record(kiv_home(), {{"ended", dead_pid()}, "api-7"}).value();
  EXPECT_EQ(claim("ended", other), "api-2") << "a process keeps its own agent";
  EXPECT_EQ(claim("ended", 0), "api-7");
}

// `claude --resume S` in a second terminal while S still runs.
TEST_F(WhoamiTest, ASecondLiveProcessOnOneSessionIdDoesNotTakeTheFirstsAgent) {
  const uint32_t other = other_live_pid();
  ASSERT_TRUE(other != 0 && platform::process_alive(other));
  EXPECT_EQ(claim("s", other), "api");
  perch("api", "s", true, other);
  EXPECT_EQ(claim("s", live_pid()), "api-2");
  perch("api-2", "s", true, live_pid());
  EXPECT_EQ(agents_of_session(kiv_home(), {"s", live_pid()}), std::vector<std::string>{"api-2"});
  EXPECT_EQ(agents_of_session(kiv_home(), {"s", other}), std::vector<std::string>{"api"});
}

TEST_F(WhoamiTest, AgentsOfSessionNeedAServedPerchOfTheSession) {
  perch("a", "s1");
  perch("b", "s1", /*served=*/false);
  perch("c", "s2");
  perch("d", "s-old", true, live_pid());  // under this process before a /clear
  fs::create_directories(dorvery() / "e");
  write_file(dorvery() / "e" / "info.json", "not json");
  auto agents = agents_of_session(kiv_home(), {"s1", live_pid()});
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(agents_of_session(kiv_home(), {"s3", 0}).empty());
}

TEST_F(WhoamiTest, KivAgentWinsAndIsCheckedByTheIdRule) {
  perch("api", "other");
  env_.set("KIV_AGENT", "Bob");
  EXPECT_EQ(lookup("s1"), "Bob");
  EXPECT_EQ(claim("s1", live_pid()), "Bob");
  for (const char* bad : {"../x", "--all", "-rf", ".hidden", "semi;colon", "R&D", "a b"}) {
    env_.set("KIV_AGENT", bad);
    auto id = session_agent_id(SessionKey{"s1", 0}, kiv_home());
    ASSERT_FALSE(id) << bad;
    EXPECT_NE(id.error().message.find("invalid agent id"), std::string::npos) << bad;
  }
}

TEST_F(WhoamiTest, NothingIsCreatedForAMissingHome) {
  auto missing = root_.path() / "nowhere";
  env_.set("KIV_HOME", platform::path_to_utf8_lossy(missing));
  EXPECT_EQ(existing_dorvery(find_home()), std::nullopt);
  EXPECT_EQ(session_agent_id(SessionKey{"s1", 0}, find_home()).value(), "api");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kiv::dorv
