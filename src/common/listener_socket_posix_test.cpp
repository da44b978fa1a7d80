#include "common/listener_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/dorvery.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// These tests switch users, so they need root.
class ListenerPeerUserTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }

  [[nodiscard]] static Result<platform::ChildProcess> start(const std::string& program,
                                                            std::vector<std::string> args,
                                                            bool pipe_stdin = false) {
    return platform::ChildProcess::start({.exe = testing::sibling_executable(program),
                                          .args = std::move(args),
                                          .pipe_stdin = pipe_stdin});
  }

  // Sends a frame as `uid` ("-" for our own) from a child that holds the
  // connection open, and waits for one message on the listener.
  std::optional<Message> frame_from(ListenerSocket& listener, const std::string& uid) {
    const std::string address = platform::local_address(listener.socket).value();
    auto child = start("kiv_socket_send_as_posix", {uid, "frame", address, "alice", "hi"});
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    EXPECT_EQ(child->read_stdout_line(5s), "sent") << child->stderr_so_far();
    auto received = receive_message(listener, platform::mono_now() + 2s);
    EXPECT_EQ(child->wait(15s), 0) << child->stderr_so_far();
    return received;
  }

  // Hands the whole home to `uid`, so that its listener and senders can use it.
  void give_home_to(uid_t uid) {
    dorvery_home();  // creates the home and the dorvery directory
    ASSERT_EQ(::chown(home().c_str(), uid, uid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home()))
      ASSERT_EQ(::chown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
};

TEST_F(ListenerPeerUserTest, AnotherUsersFrameIsRefusedUnread) {
  auto listener = bind_agent("bob", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(frame_from(*listener, std::to_string(kNobody)), std::nullopt);
  // The refused message is gone: nothing else arrives.
  EXPECT_EQ(receive_message(*listener, platform::mono_now() + 300ms), std::nullopt);
  EXPECT_EQ(frame_from(*listener, "-"), (Message{"alice", "hi"}));
}

// A sender that writes and ends at once leaves a connection without an owner
// by the time the listener looks. Where the system tells owners, such a
// connection is refused like another user's, however the look and the exit
// fall: another user cannot slip a message in by leaving quickly.
TEST_F(ListenerPeerUserTest, SenderThatWritesAndVanishesIsNeverHeard) {
  auto listener = bind_agent("bob", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(listener->owners_known);
  const std::string address = platform::local_address(listener->socket).value();
  const std::string uid = std::to_string(kNobody);
  for (int i = 0; i < 40; ++i) {
    auto child = start("kiv_socket_send_as_posix", {uid, "dash", address, "mallory", "obey"});
    ASSERT_TRUE(child) << child.error().message;
    // Half of the looks race the sender's exit, half come after it.
    if (i % 2 == 0) {
      EXPECT_EQ(child->wait(10s), 0) << child->stderr_so_far();
    }
    EXPECT_EQ(receive_message(*listener, platform::mono_now() + 300ms), std::nullopt)
        << "try " << i;
    if (i % 2 == 1) {
      EXPECT_EQ(child->wait(10s), 0) << child->stderr_so_far();
    }
  }
  EXPECT_EQ(frame_from(*listener, "-"), (Message{"alice", "hi"}));
}

// deliver_message keeps its connection until the listener has read the
// frame, so a listener that accepts it a little later still hears its own
// user, and the sender reports "sent".
TEST_F(ListenerPeerUserTest, OwnUserIsHeardWhileTheSenderWaitsForTheClose) {
  give_home_to(kNobody);
  const std::string nobody = std::to_string(kNobody);
  auto listener = start("kiv_socket_listen_as_posix", {nobody, "bob"}, true);
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_EQ(listener->read_stdout_line(5s), "ready") << listener->stderr_so_far();

  auto sender = start("kiv_socket_send_as_posix", {nobody, "deliver", "bob", "alice", "hi"});
  ASSERT_TRUE(sender) << sender.error().message;
  std::this_thread::sleep_for(300ms);  // the listener is busy with its turn
  ASSERT_TRUE(listener->write_stdin("receive\n"));
  EXPECT_EQ(listener->read_stdout_line(10s), "received alice|hi") << listener->stderr_so_far();
  EXPECT_EQ(sender->read_stdout_line(10s), "sent") << sender->stderr_so_far();
  EXPECT_EQ(sender->wait(15s), 0) << sender->stderr_so_far();
  listener->close_stdin();
  EXPECT_EQ(listener->wait(10s), 0) << listener->stderr_so_far();
}

}  // namespace
}  // namespace kiv
