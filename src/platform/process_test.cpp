/*
 * Checks the process and spawn functions against real child processes, mainly kiv_probe, whose
 * arguments tell it what to do. The tests judge a child by its exit code, its captured output or a
 * file it wrote. Expected program names get executable_suffix() appended, so the same comparison
 * holds on Linux (no suffix) and on Windows (".exe").
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/spawn.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::sibling_executable;
using std::chrono::seconds;

TEST(PlatformProcess, AliveForSelfNotForZeroOrAReapedChild) {
  EXPECT_TRUE(process_alive(current_pid()));
  EXPECT_FALSE(process_alive(0));

  auto child = ChildProcess::start({.exe = sibling_executable("kiv_probe"), .args = {"exit", "0"}});
  ASSERT_TRUE(child) << child.error().message;
  // The pid is kept before the wait, as the later check needs the number of a child that has
  // already ended.
  uint32_t pid = child->pid();
  ASSERT_EQ(child->wait(seconds(10)), 0);
  EXPECT_FALSE(process_alive(pid));
}

// Listeners give their start-up's free memory back; several listeners of
// one process (the tests, the regression executable) do it at the same
// moment. Each run is a fresh process, where the first release is the one
// that sets the C library's allocator up.
TEST(PlatformProcess, ReleasingFreeMemoryFromManyThreadsAtOnceEndsCleanly) {
  for (int run = 0; run < 20; ++run) {
    auto code = spawn_and_wait(sibling_executable("kiv_probe"), {"trim", "8"}, {});
    // Comparing with 0 also fails when the child could not be started, since the result then holds
    // an error instead of a code.
    ASSERT_EQ(code, 0) << "run " << run;
  }
}

TEST(PlatformProcess, SnapshotHoldsAChildWithUsAsParent) {
  // The child gets a stdin pipe that stays open while the snapshot is taken; closing it further
  // down is what lets the child finish.
  auto child = ChildProcess::start(
      {.exe = sibling_executable("kiv_probe"), .args = {"echo"}, .pipe_stdin = true});
  ASSERT_TRUE(child) << child.error().message;
  auto snapshot = process_snapshot("kiv_probe");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->contains(current_pid()));
  auto entry = snapshot->find(child->pid());
  ASSERT_NE(entry, snapshot->end());
  EXPECT_EQ(entry->second.parent_pid, current_pid());
  // "kiv_probe" has 9 bytes, so the kernel's 15-byte limit on process names does not cut it.
  EXPECT_EQ(entry->second.image_name, std::string("kiv_probe") + executable_suffix());
  child->close_stdin();
  EXPECT_EQ(child->wait(seconds(10)), 0);
}

TEST(PlatformProcess, ExecutablePathNamesThisTestBinary) {
  auto self = executable_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename().string(), std::string("kiv_tests") + executable_suffix());
}

TEST(PlatformProcess, RunCapturedTakesStandardOutputAndExitCode) {
  auto run = run_captured(sibling_executable("kiv_probe").string(),
                          {"print", "hello", "stderr", "not captured", "exit", "4"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 4);
  // The text sent to standard error must be missing here, because run_captured connects that
  // stream to the null device.
  EXPECT_EQ(run->output, "hello\n");
  EXPECT_FALSE(run_captured("kiv-no-such-program-here", {}));
}

TEST(PlatformSpawn, ReturnsTheChildsExitCode) {
  auto code = spawn_and_wait(sibling_executable("kiv_probe"), {"exit", "3"}, {});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
}

TEST(PlatformSpawn, FailsForAMissingExecutable) {
  kiv::testing::TempDir dir;
  auto code = spawn_and_wait(dir.path() / "missing", {}, {});
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().find("failed (err="), std::string::npos) << code.error();
}

// A given environment is the child's whole environment; an empty one inherits.
TEST(PlatformSpawn, PassesTheEnvironmentWhole) {
  kiv::testing::TempDir dir;
  auto file = dir.path() / "env.txt";
  // The names are deliberately not in alphabetical order; the searches below accept the lines in
  // any order.
  std::vector<EnvPair> env = {{"KIV_B", "2"}, {"KIV_A", "1 one"}};
  ASSERT_EQ(spawn_and_wait(sibling_executable("kiv_probe"), {"env-to", file.string()}, env), 0);
  std::string lines = kiv::testing::read_file(file);
  EXPECT_NE(lines.find("env:KIV_A=1 one\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("env:KIV_B=2\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("KIV_PLATFORM_TEST_INHERITED"), std::string::npos) << lines;

  kiv::testing::ScopedEnv saved;
  saved.set("KIV_PLATFORM_TEST_INHERITED", "yes");
  ASSERT_EQ(spawn_and_wait(sibling_executable("kiv_probe"), {"env-to", file.string()}, {}), 0);
  // The same file was just shown not to hold this name, so a match can come only from the second
  // run.
  EXPECT_NE(kiv::testing::read_file(file).find("env:KIV_PLATFORM_TEST_INHERITED=yes\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv::platform
