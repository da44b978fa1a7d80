#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/interrupt.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::sibling_executable;

// What find_claude_ancestor relies on: a process finds itself in the
// snapshot, and its parent under the parent's image name.
TEST(Win32Process, SnapshotHoldsTheCallerAndItsParent) {
  kiv::testing::TempDir dir;
  auto result = dir.path() / "snapshot.txt";
  auto code = spawn_and_wait(sibling_executable("kiv_win32_helper_win32"),
                             {"snapshot", result.string()}, {});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(kiv::testing::read_file(result), "kiv_win32_helper_win32.exe parent:" +
                                                 std::to_string(current_pid()) + " kiv_tests.exe");
}

// main's argv would hold the ANSI code page's version of these texts.
TEST(Win32Process, ArgumentsArriveAsUtf8) {
  kiv::testing::TempDir dir;
  auto result = dir.path() / "args.txt";
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xE4\xB8\xAD";
  auto code = spawn_and_wait(sibling_executable("kiv_win32_helper_win32"),
                             {"args", result.string(), text, "plain"}, {});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(kiv::testing::read_file(result), text + "\nplain\n");
}

TEST(Win32Interrupt, OnlyTheFirstInstallationWins) {
  // An earlier test may already hold the hook; a second call never does.
  install_interrupt_handler([] {});
  EXPECT_FALSE(install_interrupt_handler([] {}));
}

// The connecting socket's row in the TCP table names our own process. Wine
// reports no owning process for any row.
TEST(Win32Socket, PeerOfOurOwnConnectionIsTheSameUser) {
  auto listener = listen_loopback(8);
  ASSERT_TRUE(listener) << listener.error().message;
  auto address = local_address(*listener);
  ASSERT_TRUE(address);
  auto parsed = parse_socket_address(*address);
  ASSERT_TRUE(parsed);
  auto client = connect_to(*parsed, std::chrono::seconds(2));
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(wait_readable(*listener, 2000));
  auto accepted = accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto same = peer_is_same_user(*accepted);
  if (kiv::testing::under_wine())
    EXPECT_EQ(same, std::nullopt);
  else
    EXPECT_EQ(same, true);
}

// The agent's project is the current directory; a program placed there must
// not be the one that runs for a name such as "git".
TEST(Win32Process, CapturedRunDoesNotSearchTheCurrentDirectory) {
  kiv::testing::TempDir project;
  std::filesystem::copy_file(sibling_executable("kiv_exit_with"), project.path() / "git.exe");
  kiv::testing::ScopedCurrentDir inside(project.path());
  auto run = run_captured("git", {"7"});
  EXPECT_TRUE(!run || run->exit_code != 7) << "the project's git.exe ran";
}

}  // namespace
}  // namespace kiv::platform
