// One listener per agent, with real processes: the perch's lock decides who
// serves, a stale pid or a stale stop request blocks nobody, --force takes
// over, and "dorv stop" asks only a listener that is there and returns once
// it has gone. Nothing done to the names in the perch lets a second listener
// in.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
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

class ListenerClaim : public ListenerProcessTest {
 protected:
  // Starts `count` listeners for `agent` at once and waits until all but one
  // have ended as duplicates; the one left serving, or absent when that is not
  // what happened.
  std::optional<platform::ChildProcess> one_of_twins(const std::string& agent, int count) {
    std::vector<platform::ChildProcess> twins;
    for (int i = 0; i < count; ++i) twins.push_back(start({"poll", agent, "listen"}));
    auto ended = [&] {
      int n = 0;
      for (auto& twin : twins) n += twin.wait(0ms).has_value();
      return n;
    };
    wait_until([&] { return ended() >= count - 1; }, 5s);
    std::optional<platform::ChildProcess> serving;
    for (auto& twin : twins) {
      if (twin.wait(0ms)) {
        EXPECT_NE(twin.stderr_so_far().find("DUPLICATE:" + agent), std::string::npos)
            << twin.stderr_so_far();
        continue;
      }
      if (serving) return std::nullopt;  // two serve
      serving.emplace(std::move(twin));
    }
    return serving;
  }
};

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
    EXPECT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery_home()) == server; }));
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
  EXPECT_EQ(lookup_pid("alice", dorvery_home()), second.pid());
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(second.wait(5s), 0);
}

// --force asks the live listener to stop and serves once it has gone.
TEST_F(ListenerClaim, ForceTakesOverFromALiveListener) {
  auto old = start_listener("alice", {"--poll-interval", "100"});
  auto forced = start({"poll", "alice", "listen", "--force"});
  EXPECT_TRUE(stderr_line_with(old, "TERMINATED:alice"));
  EXPECT_EQ(old.wait(5s), 0);
  ASSERT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery_home()) == forced.pid(); }));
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

// The serving listener's lock cannot be taken from it by removing the lock
// file: a plain start ends as a duplicate.
TEST_F(ListenerClaim, LockFileRemovedUnderAServingListenerLetsNoSecondIn) {
  auto first = start_listener("alice");
  std::error_code ec;
  fs::remove(perch("alice") / "listener.lock", ec);  // refused on Windows while held
  auto second = start({"poll", "alice", "listen"});
  EXPECT_EQ(second.wait(5s), 1) << second.stderr_so_far();
  EXPECT_NE(second.stderr_so_far().find("DUPLICATE:alice"), std::string::npos);
  EXPECT_EQ(first.wait(0ms), std::nullopt) << first.stderr_so_far();
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(first.wait(5s), 0);
}

// Whatever stands at the lock file's name, a link to nowhere or a folder,
// twins leave one serving and --force takes over from it instead of serving
// beside it.
TEST_F(ListenerClaim, OddEntryAtTheLockNameStillAllowsOneListener) {
  struct Case {
    const char* agent;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"link", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "nowhere", at); }},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::create_directories(perch(c.agent));
    try {
      c.make(perch(c.agent) / "listener.lock");
    } catch (const fs::filesystem_error& e) {
      std::cout << "skipped: cannot make the entry here: " << e.what() << "\n";  // wine: no links
      continue;
    }
    auto serving = one_of_twins(c.agent, 2);
    ASSERT_TRUE(serving) << "not exactly one listener serves";
    ASSERT_TRUE(wait_until([&] { return lookup_pid(c.agent, dorvery_home()) == serving->pid(); }));
    auto forced = start({"poll", c.agent, "listen", "--force"});
    EXPECT_TRUE(stderr_line_with(*serving, "TERMINATED:" + std::string(c.agent)))
        << forced.stderr_so_far();
    EXPECT_EQ(serving->wait(5s), 0);
    EXPECT_TRUE(wait_until([&] { return lookup_pid(c.agent, dorvery_home()) == forced.pid(); }));
    ASSERT_EQ(run_dorv({"stop", c.agent}), 0);
    EXPECT_EQ(forced.wait(5s), 0);
  }
}

// A perch moved away under its listener and made anew: the listener sees
// that the perch it holds is no longer the agent's and claims the new one,
// or ends as a duplicate when a new start got there first, so one listener
// serves. (Windows refuses to rename a folder whose files are open; wine
// does not.)
TEST_F(ListenerClaim, PerchMovedAwayLeavesOneListener) {
  auto first = start_listener("alice", {"--poll-interval", "100"});
  std::error_code ec;
  fs::rename(perch("alice"), perch("alice-old"), ec);
  if (ec) {
    ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
    GTEST_SKIP() << "a served perch cannot be moved here: " << ec.message();
  }
  fs::create_directories(perch("alice"));
  write_file(perch("alice") / "ready", "");
  auto second = start({"poll", "alice", "listen"});
  auto alive = [&] { return !first.wait(0ms) + !second.wait(0ms); };
  EXPECT_TRUE(wait_until([&] { return alive() == 1; }, 5s))
      << first.stderr_so_far() << second.stderr_so_far();
  auto& serving = first.wait(0ms) ? second : first;
  EXPECT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery_home()) == serving.pid(); }));
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(serving.wait(5s), 0);
}

// Where the perch cannot be locked at all (here: a file stands at its name),
// no listener starts: it says so and exits 1.
TEST_F(ListenerClaim, PerchThatCannotBeLockedStartsNoListener) {
  fs::create_directories(dorvery());
  write_file(perch("alice"), "not a folder");
  auto refused = start({"poll", "alice", "listen"});
  EXPECT_TRUE(stderr_line_with(refused, "UNCLAIMED:alice cannot lock its perch"))
      << refused.stderr_so_far();
  EXPECT_EQ(refused.wait(5s), 1);
}

// "dorv stop" returns once the listener has gone, so a start right after it
// serves, even when the old listener's turn is longer than a start's wait
// for the lock.
TEST_F(ListenerClaim, StartRightAfterStopServesWhateverTheOldPollInterval) {
  auto old = start_listener("alice", {"--poll-interval", "3000"});
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  // Its turn lasts up to 3 s: had stop not waited, the notice would come later.
  EXPECT_TRUE(stderr_line_with(old, "TERMINATED:alice", 1s)) << "stop returned before it ended";
  auto next = start({"poll", "alice", "listen"});
  EXPECT_EQ(next.wait(2s), std::nullopt) << next.stderr_so_far();
  EXPECT_TRUE(wait_until([&] { return lookup_pid("alice", dorvery_home()) == next.pid(); }));
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_EQ(next.wait(5s), 0);
  EXPECT_EQ(old.wait(5s), 0);
}

}  // namespace
}  // namespace kiv::testing
