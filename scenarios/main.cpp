// dorv-scenarios: the regression scenarios of the listener's alarm firing,
// run by GoogleTest. Both are registered disabled, so that a plain run skips
// them; --gtest_also_run_disabled_tests includes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "listener_thread.h"
#include "platform/console.h"
#include "platform/process.h"
#include "scenarios.h"

namespace {

using kiv::scenarios::mid_iteration_alarm_fires_within_5s;
using kiv::scenarios::startup_scan_still_fires_within_5s;

// A scenario passes by returning; its failure message becomes the test's.
void run_scenario(void (*scenario)()) {
  try {
    scenario();
  } catch (const std::exception& failure) {
    FAIL() << failure.what();
  }
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help")
      return true;
  }
  return false;
}

// How long the executable waits, after the last scenario, for the listeners
// the scenarios started: each ends within a turn once its scenario has
// cleared the agent's files.
constexpr std::chrono::seconds kListenerEndWait{10};

constexpr const char* kHelp =
    "\ndorv-scenarios runs the listener's regression scenarios:\n"
    "  RegressionScenarios.DISABLED_mid_iteration_alarm_fires_within_5s\n"
    "  RegressionScenarios.DISABLED_startup_scan_still_fires_within_5s\n"
    "Both are skipped by default. Include them with --gtest_also_run_disabled_tests;\n"
    "add --gtest_filter=*startup_scan* (for example) to run one of them.\n"
    "Each scenario takes up to about seven seconds and runs its own listener on a\n"
    "thread of this process, in a fresh temporary home (HOME, USERPROFILE,\n"
    "CLAUDE_CONFIG_DIR and KIV_HOME point below it), so no file of yours and no\n"
    "installed dorv is used. A scenario's listener ends once the scenario has\n"
    "cleared its agent's files, and at the latest 30 s after its start; before it\n"
    "ends, the executable waits up to 10 s for the listeners still running.\n";

}  // namespace

// Registered in this order, which is the order they run in.
TEST(RegressionScenarios, DISABLED_mid_iteration_alarm_fires_within_5s) {
  run_scenario(mid_iteration_alarm_fires_within_5s);
}

TEST(RegressionScenarios, DISABLED_startup_scan_still_fires_within_5s) {
  run_scenario(startup_scan_still_fires_within_5s);
}

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  bool help = asks_for_help(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (help) std::fputs(kHelp, stdout);
  int status = RUN_ALL_TESTS();
  if (std::size_t left = kiv::scenarios::wait_for_listener_threads(kListenerEndWait))
    (void)kiv::platform::write_stderr("dorv-scenarios: " + std::to_string(left) +
                                      " listener(s) still running after " +
                                      std::to_string(kListenerEndWait.count()) + " s\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // A listener thread that has not returned may still be running: end the
  // process at once rather than run static destructors beneath it.
  kiv::platform::exit_process(status);
}
