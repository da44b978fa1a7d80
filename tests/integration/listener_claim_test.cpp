// One listener per agent, with real processes: the perch's lock decides who
// serves, a stale pid or a stale stop request blocks nobody, --force takes
// over, and "dorv stop" asks only a listener that is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/registry.h"
#include "common/types.h"
#include "listener_fixture.h"
#include "platform/process.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

using ListenerClaim = ListenerProcessTest;

// Listeners started at the same instant for one agent: exactly one serves,
// every other ends as a duplicate, so the agent sees each alarm once.
TEST_F(ListenerClaim, TwinListenersStartedAtOnceLeaveOneServing) {
  for (int round = 0; round < 3; ++round) {
    std::vector<platform::ChildProcess> twins;
    for (int i = 0; i < 3; ++i) twins.push_back(start({"poll", "alice", "listen"}));
    // The losers end within their wait for the lock; the winner keeps serving.
    auto ended = [&] {
      int count = 0;
      for (auto& twin : twins) count += twin.wait(0ms).has_value();
      return count;
    };
    wait_until([&] { return ended() == 2; }, 5s);
    int serving = 0;
    std::optional<uint32_t> server;
    for (auto& twin : twins) {
      auto code = twin.wait(0ms);
      if (!code) {
        ++serving;
        server = twin.pid();
        continue;
      }
      EXPECT_EQ(*code, 1) << twin.stderr_so_far();
      EXPECT_NE(twin.stderr_so_far().find("DUPLICATE:alice"), std::string::npos);
    }
    ASSERT_EQ(serving, 1) << "round " << round;
    EXPECT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery()) == server; }));
    ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
    for (auto& twin : twins) EXPECT_TRUE(twin.wait(5s).has_value());
  }
}

// A dead listener's pid, now used by an unrelated live process (here, this
// test), does not keep the agent's next listener out.
TEST_F(ListenerClaim, ReusedPidOfADeadListenerBlocksNothing) {
  {
    auto first = start_listener("alice");
    ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
    ASSERT_EQ(first.wait(5s), 0);
  }
  auto info = parse_info(read_file(perch("alice") / "info.json"));
  ASSERT_TRUE(info);
  info->pid = PidValue{platform::current_pid()};
  write_file(perch("alice") / "info.json", serialize_info(*info));

  auto second = start_listener("alice");
  EXPECT_EQ(second.wait(300ms), std::nullopt) << second.stderr_so_far();
  EXPECT_EQ(lookup_pid("alice", dorvery()), second.pid());
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(second.wait(5s), 0);
}

// --force asks the live listener to stop and serves once it has gone.
TEST_F(ListenerClaim, ForceTakesOverFromALiveListener) {
  auto old = start_listener("alice", {"--poll-interval", "100"});
  auto forced = start({"poll", "alice", "listen", "--force"});
  EXPECT_TRUE(stderr_line_with(old, "TERMINATED:alice"));
  EXPECT_EQ(old.wait(5s), 0);
  ASSERT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery()) == forced.pid(); }));
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("alice") / ".idle-ready"); }));
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "to the new one"}), 0);
  EXPECT_EQ(forced.read_stdout_line(5s), "<EVENT type=\"msg\" from=\"bob\">to the new one</EVENT>");
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(forced.wait(5s), 0);
}

// No listener: "dorv stop" says so, exits 1 and leaves no marker that would
// end the next listener at once; a marker left earlier is removed by that
// listener at start-up.
TEST_F(ListenerClaim, StopWithoutAListenerLeavesNoMarkerAndAnOldMarkerIsIgnored) {
  {
    auto first = start_listener("alice");
    ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
    ASSERT_EQ(first.wait(5s), 0);
  }
  auto stop = start({"stop", "alice"});
  EXPECT_TRUE(stderr_line_with(stop, "no listener serves alice"));
  EXPECT_EQ(stop.wait(5s), 1);
  EXPECT_FALSE(fs::exists(perch("alice") / ".stop"));

  write_file(perch("alice") / ".stop", "");  // left by an older version, say
  auto next = start_listener("alice", {"--poll-interval", "50"});
  EXPECT_EQ(next.wait(500ms), std::nullopt) << next.stderr_so_far();
  EXPECT_FALSE(fs::exists(perch("alice") / ".stop"));
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(next.wait(5s), 0);
}

}  // namespace
}  // namespace kiv::testing
