/*
 * Runs the kiv_probe helper as a real child and checks ChildProcess from outside: lines and
 * leftovers of both streams, exit codes, input, early closing, killing, and the environment and
 * directory passed on. The probe's arguments act as a script of steps carried out in order, so
 * each test spells out its child's behaviour in the call that starts it. Reads and waits have
 * generous limits, which cost time only when something hangs.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

[[nodiscard]] Result<ChildProcess> start_probe(std::vector<std::string> args,
                                               bool pipe_stdin = false) {
  return ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_probe"),
                              .args = std::move(args),
                              .pipe_stdin = pipe_stdin});
}

TEST(PlatformChildProcess, ReadsLinesOfBothStreamsAndTheExitCode) {
  auto child = start_probe(
      {"print", "one", "stderr", "warn", "print", "two", "partial", "rest", "exit", "7"});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->read_stdout_line(seconds(10)), "one");
  EXPECT_EQ(child->read_stdout_line(seconds(10)), "two");
  EXPECT_EQ(child->read_stderr_line(seconds(10)), "warn");
  // Besides the exit code, wait() gives the reader threads up to a second to reach the end of both
  // streams, so the checks of leftover text below do not race with them.
  EXPECT_EQ(child->wait(seconds(10)), 7);
  // The unterminated rest is no line, but stays readable as text.
  EXPECT_EQ(child->read_stdout_line(seconds(1)), std::nullopt);
  EXPECT_EQ(child->stdout_so_far(), "rest");
  EXPECT_EQ(child->stderr_so_far(), "");
}

TEST(PlatformChildProcess, EchoesStandardInputUntilItIsClosed) {
  auto child = start_probe({"echo", "print", "done"}, true);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_stdin("ping\n"));
  EXPECT_EQ(child->read_stdout_line(seconds(10)), "ping");
  // Nothing more comes while the input stays open: the read times out.
  auto before = mono_now();
  EXPECT_EQ(child->read_stdout_line(milliseconds(200)), std::nullopt);
  // The bound is looser than the 200 ms asked for, leaving room for timer differences.
  EXPECT_GE(mono_now() - before, milliseconds(150));
  // A zero timeout is a single look at the child, which still runs because its input is open.
  EXPECT_EQ(child->wait(milliseconds(0)), std::nullopt);
  child->close_stdin();
  // End of input finishes the echo step, and only then does the probe go on to print.
  EXPECT_EQ(child->read_stdout_line(seconds(10)), "done");
  EXPECT_EQ(child->wait(seconds(10)), 0);
}

TEST(PlatformChildProcess, WritingToStdinOfAProgramWithoutPipeFails) {
  auto child = start_probe({"exit", "0"});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->write_stdin("x\n"));
  EXPECT_EQ(child->wait(seconds(10)), 0);
}

TEST(PlatformChildProcess, ClosedStdoutMakesTheChildsNextWriteFail) {
  auto child = start_probe({"echo"}, true);
  ASSERT_TRUE(child);
  // Must come before the write: once our read end is closed, the echoed line has nowhere to go.
  child->close_stdout();
  ASSERT_TRUE(child->write_stdin("lost\n"));
  EXPECT_EQ(child->wait(seconds(10)), 9);  // kiv_probe's code for a failed write
}

TEST(PlatformChildProcess, KillEndsARunningChild) {
  auto child = start_probe({"sleep", "60000"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(milliseconds(50)), std::nullopt);
  child->kill();
  // Only the presence of a code is checked, as its value differs: 128 + 9 = 137 on POSIX, 1 on
  // Windows.
  EXPECT_TRUE(child->wait(seconds(10)).has_value());
}

TEST(PlatformChildProcess, DestructionEndsARunningChild) {
  uint32_t pid = 0;
  {
    auto child = start_probe({"sleep", "60000"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // The destructor waits for the killed child, so the process is gone as soon as the scope ends.
  EXPECT_FALSE(process_alive(pid));
}

TEST(PlatformChildProcess, UsesTheGivenEnvironmentAndDirectory) {
  kiv::testing::TempDir dir;
  auto child = ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_probe"),
                                    .args = {"env", "cwd-to", "cwd.txt"},
                                    .env = std::vector<EnvPair>{{"KIV_ONLY", "this"}},
                                    .cwd = dir.path()});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(child->wait(seconds(10)), 0);
  // No line was taken before, so the buffer still holds the whole output, line feeds included.
  EXPECT_NE(child->stdout_so_far().find("env:KIV_ONLY=this\n"), std::string::npos);
  auto written = kiv::testing::read_file(dir.path() / "cwd.txt");
  // Compares the directories themselves, since one directory can have differently spelled paths,
  // for example through a symbolic link.
  EXPECT_EQ(std::filesystem::equivalent(path_from_utf8(written), dir.path()), true) << written;
}

TEST(PlatformChildProcess, StartFailsForAMissingProgram) {
  kiv::testing::TempDir dir;
  EXPECT_FALSE(ChildProcess::start({.exe = dir.path() / "missing"}));
}

}  // namespace
}  // namespace kiv::platform
