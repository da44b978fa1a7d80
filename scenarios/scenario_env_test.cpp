/*
 * Tests the run-once guard, the set-up of the temporary home, and the naming and clearing of an
 * agent's files. The guard is tested on local instances, but the environment set-up uses one guard
 * for the whole process, so whichever test calls it first does the work and the others share its
 * root. Tests that change environment variables put them back or remove them, because later tests
 * in the same process read the same environment.
 */
#include "scenario_env.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "run_once.h"

namespace kiv::scenarios {
namespace {

namespace fs = std::filesystem;

std::string pid_text() { return std::to_string(platform::current_pid()); }

TEST(RunOnce, ConcurrentCallersWaitForTheSingleRun) {
  RunOnce once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto body = [&]() -> std::optional<std::string> {
    ++runs;
    // Long enough for the other callers to arrive while the body still runs; without the pause
    // they might come after it and prove nothing about waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
    return std::nullopt;
  };
  std::array<std::atomic<bool>, 4> saw_finished{};
  std::vector<std::thread> callers;
  // Each thread writes only its own element, and the array outlives the joins below, so the
  // captured reference stays valid.
  for (auto& saw : saw_finished)
    callers.emplace_back([&] {
      EXPECT_EQ(once.run(body), std::nullopt);
      // Read after run has returned: a caller let through before the body ended would store false
      // here.
      saw = finished.load();
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs, 1);
  for (const auto& saw : saw_finished) EXPECT_TRUE(saw);
}

TEST(RunOnce, AFailureStaysFailedWithoutRunningAgain) {
  struct Case {
    const char* what;
    RunOnce::Body body;
  };
  // A returned message and a thrown exception must end in the same remembered text.
  std::vector<Case> cases = {
      {"returned", [] { return std::optional<std::string>("no HOME"); }},
      {"thrown", []() -> std::optional<std::string> { throw std::runtime_error("no HOME"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOnce once;
    int runs = 0;
    RunOnce::Body counted = [&] {
      // Counted before the body, so that a run which throws is counted too.
      ++runs;
      return c.body();
    };
    EXPECT_EQ(once.run(counted), "no HOME");
    EXPECT_EQ(once.run(counted), "no HOME");
    EXPECT_EQ(runs, 1);
  }
}

// The temporary roots of processes with this process's id. Ids are reused
// (quickly under wine), so roots of earlier runs may be among them.
std::set<std::string> roots_named_for_this_pid(const fs::path& temp) {
  // The closing "-" keeps longer ids out: for process 42 the prefix ends in "-42-", which a root
  // of process 420 does not match.
  std::string prefix = "kiv-18.7.1-test-" + pid_text() + "-";
  std::set<std::string> roots;
  for (const auto& entry : fs::directory_iterator(temp)) {
    std::string name = platform::path_to_utf8_lossy(entry.path().filename());
    if (name.starts_with(prefix)) roots.insert(name);
  }
  return roots;
}

TEST(ScenarioEnvironment, SetUpOnceBelowOneFreshTemporaryRoot) {
  fs::path temp = fs::temp_directory_path();
  init_scenario_environment();
  auto kiv_home = platform::get_env("KIV_HOME");
  auto home = platform::get_env("HOME");
  ASSERT_TRUE(kiv_home && home);
  // Taken after the first set-up, so that the comparison below shows whether the second call made
  // another root. A repeated set-up would build a new name from a later clock reading.
  auto roots_before = roots_named_for_this_pid(temp);
  init_scenario_environment();
  EXPECT_EQ(platform::get_env("KIV_HOME"), kiv_home);
  EXPECT_EQ(roots_named_for_this_pid(temp), roots_before);

  fs::path root = platform::path_from_utf8(*home);
  EXPECT_TRUE(roots_before.contains(platform::path_to_utf8_lossy(root.filename())));
  // Joining a name and dropping it again settles a trailing separator.
  EXPECT_EQ(root.parent_path(), (temp / "name").parent_path());
  EXPECT_EQ(platform::get_env("USERPROFILE"), home);
  EXPECT_EQ(platform::path_from_utf8(*kiv_home), root / "kiv");
  EXPECT_EQ(platform::get_env("KIV_TRAMPOLINE_GUARD"), "1");
  // Claude Code's plug-in list, which names the dorv a listener hands off to.
  EXPECT_EQ(claude_plugin_list(), root / ".claude" / "plugins" / "installed_plugins.json");
  EXPECT_EQ(dorvery_dir(scenario_home()), root / "kiv" / "dorvery");
  EXPECT_EQ(pulse_dir(scenario_home()), root / "kiv" / "pulses");
}

// The variables through which POSIX and Windows name the temporary folder
// point at a folder that does not exist, so the system cannot name one.
TEST(ScenarioEnvironment, RootGoesBelowTheCurrentFolderWhenNoTemporaryFolderIsFound) {
  const fs::path missing = fs::current_path() / "no-such-temporary-folder";
  // An optional value tells a variable that was unset from one that was empty, so that each can be
  // put back as it was.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    saved.emplace_back(name, platform::get_env(name));
    ASSERT_TRUE(platform::set_env(name, platform::path_to_utf8_lossy(missing)));
  }
  std::string notice;
  auto parent = temporary_root_parent(&notice);
  // Restored before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would then look for their temporary folder in a place that does not exist.
  for (const auto& [name, value] : saved)
    value ? (void)platform::set_env(name, *value) : (void)platform::unset_env(name);

  ASSERT_TRUE(parent) << notice;
  EXPECT_EQ(*parent, fs::current_path() / "kiv-scenario-tmp");
  EXPECT_NE(notice.find("the system temporary directory cannot be found"), std::string::npos)
      << notice;
  // A lookup that created the named folder would hide the failure this test depends on.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(ScenarioEnvironment, TemporaryRootNameCarriesTheFull128BitCount) {
  // 2^64 is 18446744073709551616, so the count prints as 18446744073709551621; cut to 64 bits it
  // would print as 5.
  Nanos beyond_64_bits = (static_cast<Nanos>(1) << 64) + 5;
  EXPECT_EQ(temporary_root_name(42, 0), "kiv-18.7.1-test-42-0");
  EXPECT_EQ(temporary_root_name(7, beyond_64_bits), "kiv-18.7.1-test-7-18446744073709551621");
}

TEST(ScenarioEnvironment, RefusedVariableIsNamedAndStopsTheSetting) {
  // The second name holds "=", which separates name from value in an environment entry, so it
  // cannot be set. The variable before it keeps its new value, as nothing is rolled back, and the
  // one after it is never reached.
  auto failure = set_variables({{"KIV_SCENARIO_OK", "first"},
                                {"KIV=BROKEN", "some value"},
                                {"KIV_SCENARIO_LATER", "never"}});
  EXPECT_EQ(failure, "Failed to set KIV=BROKEN to \"some value\"");
  EXPECT_EQ(platform::get_env("KIV_SCENARIO_OK"), "first");
  EXPECT_EQ(platform::get_env("KIV_SCENARIO_LATER"), std::nullopt);
  platform::unset_env("KIV_SCENARIO_OK");
}

TEST(ScenarioEnvironment, AgentIdsDifferAndStartWithLabelAndPid) {
  std::string first = unique_agent_id("mid-iter");
  // Asked for right after the first, so the clock may not have moved: if both calls read N, the
  // first id ends in N and the second in N + 1.
  std::string second = unique_agent_id("mid-iter");
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    std::string prefix = "mid-iter-" + pid_text() + "-";
    ASSERT_TRUE(id.starts_with(prefix)) << id;
    std::string count = id.substr(prefix.size());
    EXPECT_FALSE(count.empty());
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << id;
  }
}

// Gives each test an agent id of its own. There is no TearDown, because the one test that writes
// files for its agent also clears them.
class AgentState : public ::testing::Test {
 protected:
  void SetUp() override {
    init_scenario_environment();
    agent_ = unique_agent_id("clear");
  }
  // A pulse file and a perch as a listener leaves them.
  void populate() {
    ASSERT_TRUE(write_whole_file(pulse_file_path(agent_), "[]"));
    // Creates the perch as well, as the parent of the inbox, before the files are written into
    // both. The file inside the inbox makes the clearing prove that it removes nested folders.
    fs::create_directories(scenario_perch(agent_) / "inbox");
    for (const char* name : {"ready", ".idle-ready", "info.json", "spool.db", "inbox/a.msg"})
      ASSERT_TRUE(write_whole_file(scenario_perch(agent_) / name, ""));
  }
  std::string agent_;
};

TEST_F(AgentState, PulseFileIsInThePulseDirectory) {
  EXPECT_EQ(pulse_file_path(agent_), pulse_dir(scenario_home()) / (agent_ + ".json"));
}

// Nothing has been written for this agent, so each removal meets a missing path; the error codes
// are ignored and nothing may be thrown or created.
TEST_F(AgentState, ClearingAnAgentWithoutFilesCompletes) {
  clear_agent_state(agent_);
  EXPECT_FALSE(entry_exists(scenario_perch(agent_)));
}

TEST_F(AgentState, ClearRemovesPulseFileAndWholePerch) {
  populate();
  clear_agent_state(agent_);
  EXPECT_FALSE(entry_exists(pulse_file_path(agent_)));
  EXPECT_FALSE(entry_exists(scenario_perch(agent_)));
}

}  // namespace
}  // namespace kiv::scenarios
