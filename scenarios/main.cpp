// dorv-scenarios: the regression scenarios of the listener's alarm firing,
// run by GoogleTest. Both are registered disabled, so that a plain run skips
// them; --gtest_also_run_disabled_tests includes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string_view>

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

constexpr const char* kHelp =
    "\ndorv-scenarios runs the listener's regression scenarios:\n"
    "  RegressionScenarios.DISABLED_mid_iteration_alarm_fires_within_5s\n"
    "  RegressionScenarios.DISABLED_startup_scan_still_fires_within_5s\n"
    "Both are skipped by default. Include them with --gtest_also_run_disabled_tests;\n"
    "add --gtest_filter=*startup_scan* (for example) to run one of them.\n"
    "Each scenario takes up to about seven seconds. Every listener a scenario\n"
    "starts ends the whole process 30 s after its start, so a run (repeats\n"
    "included) must finish before then; a run cut short prints no final report.\n";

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
  std::fflush(stdout);
  std::fflush(stderr);
  // The scenarios' listener threads are still running: end the process at
  // once rather than run static destructors beneath them.
  kiv::platform::exit_process(status);
}
