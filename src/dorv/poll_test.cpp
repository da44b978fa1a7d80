#include "dorv/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/dorvery.h"
#include "common/home_paths.h"
#include "common/info_json.h"
#include "common/perch_lock.h"
#include "common/registry.h"
#include "common/sender.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::TempDir;

// The wait's end at a set time: the next alarm's second when it comes within
// the poll interval, else the interval; a due or past alarm ends it at once.
TEST(NextDeadline, TheNextAlarmSecondOrThePollIntervalWhicheverIsSooner) {
  const Now now{1'000'000, platform::MonoInstant{} + 1h};
  struct Case {
    const char* what;
    std::chrono::milliseconds poll;
    std::optional<int64_t> next_epoch;
    std::chrono::milliseconds after_now;
  };
  const Case cases[] = {
      {"no alarm", 500ms, std::nullopt, 500ms},
      {"an alarm due now", 500ms, now.wall_secs, 0ms},
      {"an alarm past", 500ms, now.wall_secs - 30, 0ms},
      {"an alarm beyond the interval", 500ms, now.wall_secs + 1, 500ms},
      {"an alarm within the interval", 5000ms, now.wall_secs + 2, 2000ms},
      {"an alarm within a day's interval", 86'400'000ms, now.wall_secs + 10, 10'000ms},
      {"an alarm too far to represent", 500ms, INT64_MAX, 500ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_deadline(c.poll, c.next_epoch, now) - now.mono, c.after_now) << c.what;
}

// One listener for `agent` in `home`, ending by its pulse trigger.
std::future<int> listen_in(const Home& home, const std::string& agent) {
  ListenerOptions options;
  options.agent_id = agent;
  options.home = home;
  options.poll_interval = 100ms;
  options.pulse_after = 4s;
  return std::async(std::launch::async, [options] { return run_listener(options); });
}

bool registered_within(const Home& home, const std::string& agent, std::chrono::seconds limit) {
  const auto deadline = platform::mono_now() + limit;
  while (platform::mono_now() < deadline) {
    if (lookup_address(agent, home)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Two homes in one process, with no environment variable naming either: one
// agent id gets a listener in each, and each listener keeps to its own home's
// perch, registry and spool.
TEST(RunListener, OneAgentServedInTwoHomesAtOnceKeepsEachToItsHome) {
  TempDir first_root, second_root;
  const Home first{first_root.path() / "kiv"};
  const Home second{second_root.path() / "kiv"};
  auto first_run = listen_in(first, "ava");
  auto second_run = listen_in(second, "ava");
  ASSERT_TRUE(registered_within(first, "ava", 10s));
  ASSERT_TRUE(registered_within(second, "ava", 10s));

  EXPECT_NE(lookup_address("ava", first), lookup_address("ava", second));
  for (const Home& home : {first, second}) {
    const fs::path perch = perch_dir(home, "ava");
    EXPECT_EQ(perch_is_served(perch), true) << "neither ended the other as a duplicate";
    EXPECT_EQ(read_info_pid(perch), platform::current_pid());
  }

  EXPECT_EQ(deliver_message_reporting("ava", "bob", "to the second home", second),
            DeliveryOutcome::sent);
  auto first_spool = peek_messages("ava", first);
  EXPECT_TRUE(!first_spool || first_spool->empty());

  EXPECT_EQ(first_run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second_run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first_run.get(), 0);
  EXPECT_EQ(second_run.get(), 0);
  EXPECT_EQ(lookup_address("ava", first), std::nullopt);
  EXPECT_EQ(lookup_address("ava", second), std::nullopt);
}

}  // namespace
}  // namespace kiv::dorv
