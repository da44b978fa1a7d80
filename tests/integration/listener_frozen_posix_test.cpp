// A listener that is stopped (SIGSTOP) while a message comes: the sender must
// not report "sent" for a frame nobody read. It waits for the listener to
// read, gives up, resets the connection and spools; the listener, resumed,
// hands the message over once, from the spool.
#include <gtest/gtest.h>
#include <signal.h>

#include "listener_fixture.h"

namespace kiv::testing {
namespace {

using ListenerFrozen = ListenerProcessTest;

TEST_F(ListenerFrozen, MessageToAStoppedListenerIsQueuedAndArrivesOnceAfterIt) {
  auto alice = start_listener("alice", {"--poll-interval", "50"});
  ASSERT_EQ(::kill(static_cast<pid_t>(alice.pid()), SIGSTOP), 0);
  auto send = start({"send", "alice", "--from", "bob", "while frozen"});
  EXPECT_TRUE(stderr_line_with(send, "queued in alice's spool", 15s)) << send.stderr_so_far();
  EXPECT_EQ(send.wait(kPatience), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(alice.pid()), SIGCONT), 0);
  EXPECT_EQ(alice.read_stdout_line(kPatience),
            "<EVENT type=\"msg\" from=\"bob\">while frozen</EVENT>");
  EXPECT_EQ(alice.read_stdout_line(1s), std::nullopt) << "the message came twice";
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(alice.wait(kPatience), 0);
}

}  // namespace
}  // namespace kiv::testing
