// Many schedulers append to one agent's pulse file while the listener's drain
// fires and removes entries: no alarm may be lost or fire twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "dorv/alarm_drain.h"
#include "dorv/pulse_file.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

using namespace std::chrono;

constexpr int kSchedulers = 8;
constexpr int kAlarmsEach = 50;
constexpr std::string_view kAgent = "stress-agent";

// A scheduler that fails to start is reported and left out of the result, so the caller's check of
// the size stops the test early.
std::vector<platform::ChildProcess> start_schedulers() {
  std::vector<platform::ChildProcess> children;
  for (int i = 0; i < kSchedulers; ++i) {
    platform::ChildOptions options;
    options.exe = kiv::testing::sibling_executable("kiv_alarm_scheduler");
    options.args = {std::string(kAgent), "s" + std::to_string(i), std::to_string(kAlarmsEach)};
    options.env = platform::environment();  // carries the test's KIV_HOME
    auto child = platform::ChildProcess::start(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    if (child) children.push_back(std::move(*child));
  }
  return children;
}

// Drains as a listener does, loading the file anew each turn (without the
// fired alarms whose removal is still owed), until every scheduler has ended
// and the file holds nothing left to fire.
void drain_until_settled(std::vector<platform::ChildProcess>& children,
                         const std::filesystem::path& path, const Home& home) {
  auto deadline = platform::mono_now() + seconds(60);
  std::vector<bool> ended(children.size(), false);
  // Lives across turns: the file is loaded anew each time, and a fired alarm still present in it
  // must be filtered out or it would fire again.
  std::vector<FiredAlarm> owed;
  while (platform::mono_now() < deadline) {
    bool all_ended = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!ended[i]) {
        // An empty result counts as still running and is asked for again next turn; a child that
        // has ended is not waited on again.
        auto code = children[i].wait(milliseconds(0));
        if (code) {
          EXPECT_EQ(*code, 0) << "scheduler " << i << children[i].stderr_so_far();
        }
        ended[i] = code.has_value();
      }
      all_ended = all_ended && ended[i];
    }
    // The file is loaded after the children are polled. Once all have ended, this load sees
    // everything they wrote; loading first could miss an alarm added just before the last exit.
    auto cache = apply_owed(load_pulse_file(path).entries, owed);
    // An empty cache alone is not enough, since entries with a removal still owed are filtered out
    // of it while they may remain in the file.
    if (all_ended && cache.empty() && owed.empty()) return;
    drain_due_into_cache(cache, owed, kAgent, path, home, unix_time_secs());
  }
  ADD_FAILURE() << "the drain did not settle within 60 s";
}

class AlarmStress : public kiv::testing::TempHomeTest {};

TEST_F(AlarmStress, ConcurrentSchedulersAndDrainLoseNothing) {
  env_.unset("KIV_TRACE");
  auto children = start_schedulers();
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kSchedulers));
  drain_until_settled(children, pulse_file(kAgent), dorvery_home());

  auto rows = peek_messages(kAgent, dorvery_home());
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::map<std::string, int> fired;
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.body.starts_with("TIMED PULSE (target=")) << row.body;
    // Counts by the alarm's own text, the part after the first "): ", so a body ending in "):
    // s3-17" is counted under "s3-17".
    fired[row.body.substr(row.body.find("): ") + 3)]++;
  }
  int missing = 0, repeated = 0;
  for (int s = 0; s < kSchedulers; ++s) {
    for (int i = 0; i < kAlarmsEach; ++i) {
      auto it = fired.find("s" + std::to_string(s) + "-" + std::to_string(i));
      if (it == fired.end()) {
        ++missing;
      } else {
        // Only the extra deliveries count: an alarm found three times adds 2.
        repeated += it->second - 1;
      }
    }
  }
  // 8 schedulers with 50 alarms each give 400 rows. A repeat raises the row count but not the
  // number of distinct texts, while a lost alarm lowers both.
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kSchedulers * kAlarmsEach));
  EXPECT_EQ(fired.size(), static_cast<std::size_t>(kSchedulers * kAlarmsEach));
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  // Firing is only half the work: the removals must also have reached the file, leaving an empty
  // array.
  EXPECT_EQ(kiv::testing::read_file(pulse_file(kAgent)), "[]");
}

}  // namespace
}  // namespace kiv::dorv
