// Recurring alarms with the real dorv: a short period fires again and again,
// each occurrence once; a listener that was not running across several
// periods fires once at its start; writers beside a re-arming listener lose
// nothing; the listing shows the period and a cancel ends the series.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "cli_support.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecurringAlarm : public CliTest {
 protected:
  // The target times of the alarm blocks with `message` that the listener
  // writes within `window`, with how often each came.
  static std::map<std::string, int> alarm_targets(platform::ChildProcess& listener,
                                                  const std::string& message,
                                                  std::chrono::milliseconds window) {
    const std::string head = "<EVENT type=\"alarm\" target-time=\"";
    const std::string tail = "\">" + message + "</EVENT>";
    std::map<std::string, int> targets;
    auto deadline = platform::mono_now() + window;
    // Runs for the whole window even after a match, because a repeat can only be noticed by
    // listening on. Lines that do not match are read and dropped, so a later call will not see
    // them.
    while (platform::mono_now() < deadline) {
      auto line = listener.read_stdout_line(100ms);
      if (!line || !line->starts_with(head) || !line->ends_with(tail)) continue;
      // The search starts behind head, so it finds the quote that closes the target time. head has
      // 33 characters: with a target of 10, the quote is at 43 and 43 - 33 gives the length to
      // cut.
      ++targets[line->substr(head.size(), line->find('"', head.size()) - head.size())];
    }
    return targets;
  }

  // Counts the blocks beyond the first for each target time: counts of 1 and 3 give 0 + 2 = 2, and
  // an empty map gives 0.
  static int repeats(const std::map<std::string, int>& targets) {
    int extra = 0;
    for (const auto& [target, count] : targets) extra += count - 1;
    return extra;
  }
};

TEST_F(RecurringAlarm, TwoSecondPeriodFiresEveryOccurrenceOnce) {
  auto ann = start_serving_listener("ann");
  auto set = dorv({"alarm", "ann", "--every", "2s", "tick"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.err.find(", repeating every 2s"), std::string::npos) << set.err;
  // Four periods of 2 s take 8 s, which leaves one second of the window for start and delivery
  // delays.
  auto targets = alarm_targets(ann, "tick", 9s);
  EXPECT_GE(targets.size(), 4u) << ann.stderr_so_far();
  EXPECT_EQ(repeats(targets), 0);
  auto entries = dorv::load_pulse_file(pulse_file("ann")).entries;
  // Firing moves the one entry on to its next time; it neither removes the entry nor adds another
  // beside it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].every, (dorv::AlarmPeriod{2, dorv::AlarmPeriod::Unit::seconds}));
}

TEST_F(RecurringAlarm, ListenerStoppedAcrossThreePeriodsFiresOnceAtStart) {
  constexpr int64_t kHour = 3600;
  // The due times first, +1 h, +2 h and +3 h are all past, the last by 5 s. The next one, first +
  // 4 h, is 3595 s away, so it cannot fire during the test and must be the epoch left in the file.
  const int64_t first = unix_time_secs() - 3 * kHour - 5;
  ASSERT_EQ(dorv({"alarm", "ann", "--at", std::to_string(first), "--every", "1h", "hourly"}).code,
            0);
  auto ann = start_serving_listener("ann");
  auto targets = alarm_targets(ann, "hourly", 3s);
  ASSERT_EQ(targets.size(), 1u) << ann.stderr_so_far();
  EXPECT_EQ(repeats(targets), 0);
  auto entries = dorv::load_pulse_file(pulse_file("ann")).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].epoch, first + 4 * kHour);
  EXPECT_TRUE(entries[0].every);
}

TEST_F(RecurringAlarm, WritersBesideAReArmingListenerLoseNothingAndCancelEndsTheSeries) {
  constexpr int kWriters = 12;
  auto ann = start_serving_listener("ann");
  ASSERT_EQ(dorv({"alarm", "ann", "--every", "1s", "tick"}).code, 0);
  std::vector<platform::ChildProcess> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer is a process of its own that changes the same pulse file as the listener. Two
    // hours ahead, none of these alarms fires, so all must still be in the file at the end.
    writers.push_back(start({"alarm", "ann", "--in", "2h", "keep " + std::to_string(i)}));
    if (i % 3 == 0) std::this_thread::sleep_for(300ms);  // across several re-arms
  }
  for (auto& writer : writers) ASSERT_EQ(writer.wait(30s), 0);
  auto fired = alarm_targets(ann, "tick", 2500ms);
  EXPECT_GE(fired.size(), 1u);
  EXPECT_EQ(repeats(fired), 0);

  // A multiset shows both kinds of damage: a lost entry has count 0 and a doubled one count 2.
  std::multiset<std::string> messages;
  for (const auto& entry : dorv::load_pulse_file(pulse_file("ann")).entries)
    messages.insert(entry.message);
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(messages.count("keep " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(messages.count("tick"), 1u);

  auto listing = dorv({"alarms", "ann"});
  ASSERT_EQ(listing.code, 0);
  auto rows = lines_of(listing.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0].find("EVERY"), std::string::npos) << rows[0];
  // The spaces around "1s" keep a longer period such as 21s from matching.
  bool shown = false;
  for (const auto& row : rows)
    shown =
        shown || (row.find(" 1s ") != std::string::npos && row.find("tick") != std::string::npos);
  EXPECT_TRUE(shown) << listing.out;

  auto cancel = dorv({"alarm", "ann", "--cancel", "tick"});
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_NE(cancel.err.find("removed 1 alarm of ann"), std::string::npos) << cancel.err;
  // What the listener had already taken before the cancel may still come
  // within a turn; after that, nothing.
  (void)alarm_targets(ann, "tick", 1500ms);
  EXPECT_TRUE(alarm_targets(ann, "tick", 3s).empty());
  messages.clear();
  for (const auto& entry : dorv::load_pulse_file(pulse_file("ann")).entries)
    messages.insert(entry.message);
  EXPECT_EQ(messages.count("tick"), 0u);
  // Cancelling removes the series alone: the 12 alarms of the writers are still there, and nothing
  // else.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(RecurringAlarm, BadPeriodsAreUsageErrors) {
  for (const char* period : {"0", "1w", "soon", "1.5h"}) {
    auto run = dorv({"alarm", "ann", "--every", period, "x"});
    EXPECT_EQ(run.code, 64) << period;
    EXPECT_NE(run.err.find("--every expects a period such as"), std::string::npos) << run.err;
  }
  // The period 1d is valid in itself, so it is the combination with --cancel that is refused.
  EXPECT_EQ(dorv({"alarm", "ann", "--every", "1d", "--cancel", "x"}).code, 64);
  // No refused command may have created the file.
  EXPECT_FALSE(fs::exists(pulse_file("ann")));
}

}  // namespace
}  // namespace kiv::testing
