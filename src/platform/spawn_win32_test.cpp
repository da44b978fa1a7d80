#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/env.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::read_file;
using kiv::testing::sibling_executable;

TEST(Win32Spawn, ExitCodesComeBackAsSigned32BitValues) {
  struct Case {
    const char* given;
    int32_t expected;
  };
  for (Case c : {Case{"3", 3}, Case{"0", 0}, Case{"259", -1}, Case{"0xC0000005", -1073741819},
                 Case{"0xFFFFFFFF", -1}}) {
    auto code = spawn_and_wait(sibling_executable("kiv_exit_with"), {c.given}, {});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, c.expected) << c.given;
  }
}

TEST(Win32Spawn, MissingExecutableGivesTheSystemErrorNumber) {
  kiv::testing::TempDir dir;
  auto code = spawn_and_wait(dir.path() / "missing.exe", {"poll"}, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "CreateProcessW failed (err=2)");
}

// The child's environment block is exactly the given list; nothing of ours
// leaks into it.
TEST(Win32Spawn, GivenEnvironmentIsTheChildsWholeEnvironment) {
  kiv::testing::TempDir dir;
  auto file = dir.path() / "env.txt";
  kiv::testing::ScopedEnv saved;
  saved.set("KIV_WIN32_TEST_OURS", "1");
  std::vector<EnvPair> env = {{"KIV_Z", "last \xE2\x82\xAC"}, {"KIV_A", ""}};
  auto code = spawn_and_wait(sibling_executable("kiv_probe"), {"env-to", file.string()}, env);
  ASSERT_EQ(code, 0);
  std::string lines = read_file(file);
  const std::string given = "env:KIV_Z=last \xE2\x82\xAC\nenv:KIV_A=\n";
  EXPECT_EQ(lines.find("KIV_WIN32_TEST_OURS"), std::string::npos) << lines;
  // Wine appends variables of its own (WINELOADER, SystemRoot, ...).
  if (kiv::testing::under_wine())
    EXPECT_EQ(lines.substr(0, given.size()), given);
  else
    EXPECT_EQ(lines, given);
}

// Runs the helper program in `mode`, which calls spawn_and_wait of
// kiv_exit_with 5 from a caller set up that way; what it reported.
std::string spawn_from_helper(const std::string& mode) {
  kiv::testing::TempDir dir;
  auto result = dir.path() / "result.txt";
  auto code = spawn_and_wait(
      sibling_executable("kiv_win32_helper_win32"),
      {mode, result.string(), sibling_executable("kiv_exit_with").string(), "5"}, {});
  EXPECT_EQ(code, 0) << mode;
  return read_file(result);
}

TEST(Win32Spawn, CallerWithoutStandardHandlesSpawnsWithoutAHandleList) {
  EXPECT_EQ(spawn_from_helper("spawn-none"), "code:5");
}

TEST(Win32Spawn, OneHandleServingTwoStreamsIsListedOnce) {
  EXPECT_EQ(spawn_from_helper("spawn-shared"), "code:5");
}

// A job that allows breakaway keeps only the caller; one that refuses it
// fails the first try with access denied, and the retry starts the child
// inside the job.
TEST(Win32Spawn, ChildLeavesTheCallersJobWhereTheJobAllowsIt) {
  EXPECT_EQ(spawn_from_helper("spawn-in-open-job"), "code:5\njob-processes:1");
  EXPECT_EQ(spawn_from_helper("spawn-in-job"), "code:5\njob-processes:2");
}

}  // namespace
}  // namespace kiv::platform
