// dorv-scenarios run as a child process as inside a user's Claude Code
// session, whose plug-in list names a newer installed dorv: the run uses
// none of it and leaves no listener behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/registry.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::sibling_executable;
using kiv::testing::TempDir;
using kiv::testing::write_file;

std::string text_of(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// The current environment with `overrides` in place of the entries of the
// same names.
std::vector<platform::EnvPair> environment_with(const std::vector<platform::EnvPair>& overrides) {
  std::vector<platform::EnvPair> env = platform::environment();
  std::erase_if(env, [&](const platform::EnvPair& pair) {
    for (const auto& o : overrides)
      if (o.name == pair.name) return true;
    return false;
  });
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The scenarios' temporary roots made below `temp`.
std::vector<fs::path> scenario_roots(const fs::path& temp) {
  std::vector<fs::path> roots;
  for (const auto& entry : fs::directory_iterator(temp))
    if (text_of(entry.path().filename()).starts_with("kiv-18.7.1-test-"))
      roots.push_back(entry.path());
  return roots;
}

TEST(ScenarioRun, AnInstalledNewerDorvIsNeitherRunNorLeftRunning) {
  TempDir work;
  // A Claude Code configuration whose plug-in list names a newer kiv, with a
  // working copy of dorv as its executable.
  const fs::path config = work.path() / "claude-config";
  const fs::path install = work.path() / "install";
  const fs::path temp = work.path() / "temp";
  fs::create_directories(install);
  fs::create_directories(config / "plugins");
  fs::create_directories(temp);
  const fs::path installed = install / (std::string("dorv") + platform::executable_suffix());
  fs::copy_file(sibling_executable("dorv"), installed);
  nlohmann::json entry = {{"installPath", text_of(install)}, {"version", "99.0.0"}};
  write_file(config / "plugins" / "installed_plugins.json",
             nlohmann::json{{"plugins", {{"kiv@brovik", nlohmann::json::array({entry})}}}}.dump());

  // Run below a stand-in for the user's Claude Code process, which stays
  // after the run: a listener that serves the session would outlive the run.
  const fs::path session = work.path() / (std::string("claude") + platform::executable_suffix());
  fs::copy_file(sibling_executable("kiv_session_stand_in"), session);
  platform::ChildOptions options;
  options.exe = session;
  options.args = {text_of(sibling_executable("dorv-scenarios")), "--gtest_also_run_disabled_tests"};
  options.pipe_stdin = true;
  // The temporary folder variables put the run's root where this test sees it.
  options.env = environment_with({{"CLAUDE_CONFIG_DIR", text_of(config)},
                                  {"TMPDIR", text_of(temp)},
                                  {"TMP", text_of(temp)},
                                  {"TEMP", text_of(temp)}});
  auto run = platform::ChildProcess::start(options);
  ASSERT_TRUE(run) << run.error().message;
  std::string output;
  std::optional<std::string> line;
  while ((line = run->read_stdout_line(120s)) && !line->starts_with("ended "))
    output += *line + "\n";
  output += run->stderr_so_far();
  ASSERT_TRUE(line) << "dorv-scenarios did not end\n" << output;
  EXPECT_EQ(*line, "ended 0") << output;
  EXPECT_EQ(output.find("HANDOFF"), std::string::npos) << output;

  // Whatever listened in the run's home has ended with it.
  auto roots = scenario_roots(temp);
  ASSERT_EQ(roots.size(), 1u);
  auto rows = list_agents(Home{roots.front() / "kiv"});
  ASSERT_TRUE(rows) << rows.error().message;
  for (const auto& row : *rows)
    EXPECT_FALSE(row.pid && platform::process_alive(*row.pid))
        << row.id << " is still served by process " << *row.pid;
  run->close_stdin();
  EXPECT_EQ(run->wait(20s), 0);
}

}  // namespace
}  // namespace kiv::scenarios
