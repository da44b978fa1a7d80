// Behaviour of the platform layer that only POSIX systems have: signals,
// descriptors, modes, TZ and raw-byte paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::sibling_executable;
using std::chrono::seconds;

TEST(PlatformPosixEnv, RefusesNamesTheSystemCannotStore) {
  EXPECT_FALSE(set_env("", "x"));
  EXPECT_FALSE(set_env("KIV_PLATFORM=TEST", "x"));
  EXPECT_FALSE(set_env(std::string_view("KIV_PLATFORM_NUL", 16), std::string_view("a\0b", 3)));
  // Looking up "PATH=x" must not find a PATH whose value starts with "x".
  kiv::testing::ScopedEnv saved;
  saved.set("KIV_PLATFORM_TEST_EQ", "x=y");
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_EQ=x"), std::nullopt);
}

TEST(PlatformPosixEnv, SkipsValuesThatAreNotUtf8) {
  kiv::testing::ScopedEnv saved;
  saved.set("KIV_PLATFORM_TEST_RAW", "x");
  ASSERT_EQ(::setenv("KIV_PLATFORM_TEST_RAW", "\xFF\xFE", 1), 0);
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_RAW"), std::nullopt);
  for (const auto& pair : environment()) EXPECT_NE(pair.name, "KIV_PLATFORM_TEST_RAW");
}

TEST(PlatformPosixProcess, PidsThatWouldNameGroupsAreNotAlive) {
  EXPECT_FALSE(process_alive(0xFFFFFFFFu));  // kill(-1, 0) would test every process
  EXPECT_FALSE(process_alive(0x80000000u));
}

// A child that has ended but is not yet reaped is a zombie: kill(pid, 0)
// still succeeds for it, and where nobody reaps (init in some containers) it
// stays so. It is not a running process.
TEST(PlatformPosixProcess, AnEndedChildNotYetReapedIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<uint32_t>(child);
  for (int i = 0; i < 500 && process_alive(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(::kill(child, 0), 0) << "still a zombie here, not yet reaped";
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Seconds of local time minus UTC in a given zone.
int64_t offset_in(const char* zone, int64_t epoch) {
  kiv::testing::ScopedEnv saved;
  saved.set("TZ", zone);
  ::tzset();
  auto local = local_time_at(epoch);
  EXPECT_TRUE(local);
  int64_t offset = local ? local->utc_offset_secs : 0;
  return offset;
}

TEST(PlatformPosixLocalTime, OffsetFollowsTheZoneAndDaylightSaving) {
  EXPECT_EQ(offset_in("America/Los_Angeles", 1704067200), -28800);  // 2024-01-01
  EXPECT_EQ(offset_in("America/Los_Angeles", 1719792000), -25200);  // 2024-07-01
  EXPECT_EQ(offset_in("Europe/Berlin", 1704067200), 3600);
  EXPECT_EQ(offset_in("UTC", 1719792000), 0);
  ::tzset();

  kiv::testing::ScopedEnv saved;
  saved.set("TZ", "America/Los_Angeles");
  auto local = local_time_at(1704067200);  // 2024-01-01T00:00:00Z
  ASSERT_TRUE(local);
  EXPECT_EQ(local->year, 2023);
  EXPECT_EQ(local->month, 12);
  EXPECT_EQ(local->day, 31);
  EXPECT_EQ(local->hour, 16);
}

TEST(PlatformPosixPathText, InvalidBytesAreNoTextAndReplacedInTheLossyForm) {
  auto path = path_from_utf8(
      "a\xFF"
      "b");
  EXPECT_EQ(path_to_utf8(path), std::nullopt);
  EXPECT_EQ(path_to_utf8_lossy(path),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_to_utf8_lossy(path_from_utf8("\xED\xA0\x80")),  // a surrogate
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(path_to_utf8_lossy(path_from_utf8("\xE2\x82")),  // a cut sequence: one mark
            "\xEF\xBF\xBD");
}

TEST(PlatformPosixFiles, NewDirectoriesArePrivateAndExistingOnesUntouched) {
  kiv::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directories(dir.path() / "x" / "y"));
  for (const char* sub : {"x", "x/y"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / sub).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  struct stat info {};
  ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(PlatformPosixFiles, AnEmptyPathIsNoDirectory) { EXPECT_FALSE(create_private_directories("")); }

TEST(PlatformPosixConsole, WritesEverythingToANonBlockingStream) {
  auto child = ChildProcess::start({.exe = sibling_executable("kiv_platform_flood_posix")});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(seconds(30)), 0);
  EXPECT_EQ(child->stdout_so_far().size(), 4u << 20);
}

// The descriptors a child of the fds program listed, as numbers.
std::vector<int> listed_fds(const std::filesystem::path& file) {
  std::vector<int> fds;
  std::istringstream lines(kiv::testing::read_file(file));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("fd:", 0) == 0) fds.push_back(std::stoi(line.substr(3)));
  return fds;
}

// A descriptor without close-on-exec, as a careless caller might hold.
struct InheritableFd {
  int fd = ::open("/dev/null", O_RDONLY);
  ~InheritableFd() { ::close(fd); }
};

TEST(PlatformPosixSpawn, ChildSeesOnlyTheStandardDescriptors) {
  kiv::testing::TempDir dir;
  InheritableFd held;
  ASSERT_GT(held.fd, 2);
  auto file = dir.path() / "fds.txt";
  ASSERT_EQ(spawn_and_wait(sibling_executable("kiv_platform_fds_posix"), {file.string()}, {}), 0);
  auto fds = listed_fds(file);
  EXPECT_FALSE(fds.empty());
  for (int fd : fds) EXPECT_LE(fd, 2) << "inherited descriptor " << fd;

  auto child = ChildProcess::start(
      {.exe = sibling_executable("kiv_platform_fds_posix"), .args = {file.string()}});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(seconds(10)), 0);
  EXPECT_EQ(listed_fds(file), (std::vector<int>{0, 1, 2}));
}

TEST(PlatformPosixSpawn, SignalEndGivesTheSignalNumberPlus128) {
  auto code = spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 128 + SIGTERM);
}

TEST(PlatformPosixSpawn, MissingExecutableGivesTheErrorNumber) {
  auto code = spawn_and_wait("/nonexistent/kiv-program", {}, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "posix_spawn failed (err=2)");
}

TEST(PlatformPosixSpawn, GivenEnvironmentIsExactlyTheChildsEnvironment) {
  kiv::testing::TempDir dir;
  auto file = dir.path() / "env.txt";
  ASSERT_EQ(spawn_and_wait(sibling_executable("kiv_probe"), {"env-to", file.string()},
                           {{"Z", "last=first"}, {"A", ""}}),
            0);
  EXPECT_EQ(kiv::testing::read_file(file), "env:Z=last=first\nenv:A=\n");
}

// This process ignores SIGPIPE (test_main); its children must not, or a
// program writing into a closed pipe would carry on instead of ending.
TEST(PlatformPosixSpawn, ChildrenDoNotInheritTheIgnoredBrokenPipe) {
  auto run = run_captured("sh", {"-c", "exec grep SigIgn /proc/self/status"});
  ASSERT_TRUE(run);
  auto mask = std::stoull(run->output.substr(run->output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run->output;
}

TEST(PlatformPosixRunCaptured, RunsAProgramFromThePath) {
  auto run = run_captured("sh", {"-c", "printf 'a\\nb'; echo err >&2; exit 4"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->output, "a\nb");
  EXPECT_FALSE(run_captured("sh", {"-c", "kill -KILL $$"}));
}

// Whether process `pid` runs the program named `comm` yet.
bool runs(uint32_t pid, const std::string& comm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(in, name) && name == comm;
}

TEST(PlatformPosixChildProcess, InterruptAndKillEndTheChildBySignal) {
  // sleep itself, not a shell: a shell that has not yet reached its exec may
  // treat the interrupt as its own. And only once sleep runs: a spawn that
  // forks and then execs (as ThreadSanitizer's does) leaves a moment in
  // which the child still has this process's handler for the interrupt.
  auto sleeper = [] { return ChildProcess::start({.exe = "/bin/sleep", .args = {"60"}}); };
  auto interrupted = sleeper();
  ASSERT_TRUE(interrupted);
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (!runs(interrupted->pid(), "sleep") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(interrupted->interrupt());
  EXPECT_EQ(interrupted->wait(seconds(10)), 128 + SIGINT);
  EXPECT_FALSE(interrupted->interrupt());  // ended children are never signalled

  auto killed = sleeper();
  ASSERT_TRUE(killed);
  killed->kill();
  EXPECT_EQ(killed->wait(seconds(10)), 128 + SIGKILL);
}

TEST(PlatformPosixProcess, SnapshotPrefersTheExecutableNameOverACutProcessName) {
  kiv::testing::TempDir dir;
  auto child = ChildProcess::start({.exe = sibling_executable("kiv_platform_fds_posix"),
                                    .args = {(dir.path() / "fds.txt").string(), "hold"},
                                    .pipe_stdin = true});
  ASSERT_TRUE(child);
  auto plain = process_snapshot();
  auto preferred = process_snapshot("KIV_PLATFORM_FDS");
  ASSERT_TRUE(plain && preferred);
  ASSERT_TRUE(plain->contains(child->pid()) && preferred->contains(child->pid()));
  EXPECT_EQ(plain->at(child->pid()).image_name, "kiv_platform_fd");  // the kernel's 15 bytes
  EXPECT_EQ(preferred->at(child->pid()).image_name, "kiv_platform_fds_posix");
  EXPECT_EQ(preferred->at(current_pid()).parent_pid, static_cast<uint32_t>(::getppid()));
  child->close_stdin();
  EXPECT_EQ(child->wait(seconds(10)), 0);
}

TEST(PlatformPosixInterrupt, ActionRunsOnItsOwnThreadOncePerSignal) {
  auto child = ChildProcess::start({.exe = sibling_executable("kiv_platform_interrupt_posix")});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(seconds(10)), 0) << child->stdout_so_far();
  EXPECT_EQ(child->stdout_so_far(),
            "action on other thread\naction on other thread\nsecond install refused\n");
}

}  // namespace
}  // namespace kiv::platform
