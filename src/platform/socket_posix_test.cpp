// The owner of a loopback peer, as the kernel's socket tables tell it.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "platform/child_process.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using std::chrono::seconds;

TEST(PlatformPosixSocket, PeerOfOurOwnConnectionIsTheSameUser) {
  auto listening = listen_loopback(4).value();
  auto client = connect_to(*parse_socket_address(local_address(listening).value()), seconds(5));
  ASSERT_TRUE(client);
  auto server = accept_connection(listening);
  ASSERT_TRUE(server);
  EXPECT_EQ(peer_is_same_user(*server), true);
}

// Connects from a child that runs as `uid`; whether the peer counts as us.
std::optional<bool> peer_seen_from_uid(uint32_t uid) {
  auto listening = listen_loopback(4).value();
  auto child =
      ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_platform_connect_as_posix"),
                           .args = {std::to_string(uid), local_address(listening).value()}});
  EXPECT_TRUE(child);
  EXPECT_TRUE(wait_readable(listening, 10000)) << child->stderr_so_far();
  auto server = accept_connection(listening);
  EXPECT_TRUE(server);
  if (!server) return std::nullopt;
  std::array<std::byte, 2> hello{};
  EXPECT_TRUE(read_exact(*server, hello, seconds(5), mono_now() + seconds(5)));
  auto same = peer_is_same_user(*server);
  server->close();  // lets the child end
  EXPECT_EQ(child->wait(seconds(10)), 0);
  return same;
}

TEST(PlatformPosixSocket, PeerRunningAsAnotherUserIsNotTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  EXPECT_EQ(peer_seen_from_uid(65534), false);
  EXPECT_EQ(peer_seen_from_uid(0), true);
}

// The listening socket at the other end is found by the kernel's answer for
// it and looked for among the process's descriptors: ours holds it, a
// process of our own user that holds no socket does not.
TEST(PlatformPosixSocket, ListenerAtTheOtherEndBelongsToItsOwnProcessOnly) {
  auto listening = listen_loopback(4).value();
  auto client = connect_to(*parse_socket_address(local_address(listening).value()), seconds(5));
  ASSERT_TRUE(client);
  EXPECT_EQ(listener_belongs_to(*client, current_pid()), true);
  auto other = ChildProcess::start(
      {.exe = kiv::testing::sibling_executable("kiv_reliability_sender"), .args = {"x", "0", "y"}});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(listener_belongs_to(*client, other->pid()), false);
  other->close_stdin();
  EXPECT_TRUE(other->wait(seconds(10)).has_value());
}

}  // namespace
}  // namespace kiv::platform
