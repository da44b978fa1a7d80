// Files damaged under a running listener: a pulse file of random bytes, a
// pulse file replaced by a directory, an info.json, a spool.db and a registry
// of random bytes. The listener must neither crash nor stop: it goes on
// taking messages by whatever way is left, and what it can no longer do it
// reports on standard error where that is its contract (an alarm whose
// notice cannot be spooled, which reaches the idle agent directly, a listener
// that cannot register) and otherwise
// does silently (an unreadable alarm file holds no alarms).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "common/dorvery.h"
#include "common/sender.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = "target";
constexpr auto kTwoTurns = 1200ms;  // the loop has looked at every file again

// The database is never missing or empty on the way to its damage: any
// connection opened in that moment (the listener's own, still starting up,
// or its next take) would make a new, valid database there, whose
// write-ahead log would then outlive the random bytes and keep the file
// readable. So the side files go first and the random bytes replace the file
// in one rename. A file that the listener keeps open (its spool and the
// registry) can be neither removed nor replaced on Windows: its side files
// are emptied and the file overwritten in place from its first byte, which
// its sharing allows.
void replace_with_random(const fs::path& file, uint32_t seed) {
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    const fs::path path = file.string() + side;
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) fs::resize_file(path, 0, ec);
  }
  const std::string bytes = random_bytes(seed, 4096);
  const fs::path fresh = file.string() + ".damage";
  write_file(fresh, bytes);
  std::error_code ec;
  fs::rename(fresh, file, ec);
  if (!ec) return;
  fs::remove(fresh, ec);
  std::fstream in_place(file, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(in_place.good()) << file;
  in_place << bytes;
}

class ReliabilityDamage : public ReliabilityTest {
 protected:
  std::optional<platform::ChildProcess> listener_;
  EventTally tally_;

  bool wait_for_event(const std::function<bool()>& seen,
                      std::chrono::milliseconds limit = kPatience) {
    auto deadline = platform::mono_now() + limit;
    while (platform::mono_now() < deadline) {
      tally_.take_lines(*listener_, 50ms);
      if (seen()) return true;
    }
    return false;
  }

  // The listener still runs and still hands a message to the agent.
  void expect_still_serving(const std::string& body) {
    std::this_thread::sleep_for(kTwoTurns);
    ASSERT_FALSE(listener_->wait(0ms).has_value())
        << "the listener ended: " << listener_->stderr_so_far();
    auto outcome = deliver_message_reporting(kAgent, "bob", body, dorvery_home());
    EXPECT_TRUE(outcome == DeliveryOutcome::sent || outcome == DeliveryOutcome::queued);
    EXPECT_TRUE(wait_for_event([&] { return tally_.messages.contains(body); })) << body;
  }

  // An alarm due now reaches the agent.
  void expect_alarm_fires(const std::string& message) {
    dorv::append_alarm(kiv_home(), kAgent, unix_time_secs(), message);
    EXPECT_TRUE(wait_for_event([&] { return tally_.alarms.contains(message); })) << message;
  }

  fs::path pulse_file() const { return make_pulse_dir(kiv_home()) / (kAgent + ".json"); }
};

TEST_F(ReliabilityDamage, PulseFileOfRandomBytesHoldsNoAlarmsUntilRewritten) {
  listener_ = start_serving_listener(kAgent);
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs() + 3600, "replaced by the damage");
  write_file(pulse_file(), random_bytes(1, 4096));
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after random pulse file"));
  // Scheduling replaces the unreadable file with a list of the new alarm.
  expect_alarm_fires("after the pulse file was rewritten");
  EXPECT_TRUE(tally_.alarms.size() == 1) << ::testing::PrintToString(tally_.alarms);
}

TEST_F(ReliabilityDamage, PulseFileReplacedByADirectoryIsNoAlarmFile) {
  listener_ = start_serving_listener(kAgent);
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs() + 3600, "gone with the file");
  fs::remove(pulse_file());
  fs::create_directory(pulse_file());
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after the pulse directory"));
  // An alarm cannot replace a directory: it is lost without a word.
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs(), "cannot be written");
  std::this_thread::sleep_for(kTwoTurns);
  tally_.take_lines(*listener_);
  EXPECT_TRUE(tally_.alarms.empty());
  EXPECT_TRUE(fs::is_directory(pulse_file()));
  fs::remove(pulse_file());
  expect_alarm_fires("after the directory went");
}

TEST_F(ReliabilityDamage, InfoRecordOfRandomBytesDoesNotStopTheListener) {
  listener_ = start_serving_listener(kAgent);
  write_file(perch(kAgent) / "info.json", random_bytes(2, 4096));
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after random info.json"));
  expect_alarm_fires("alarm after random info.json");
}

TEST_F(ReliabilityDamage, SpoolOfRandomBytesWarnsOfAlarmsButLosesNeitherThemNorLiveMessages) {
  listener_ = start_serving_listener(kAgent);
  replace_with_random(perch(kAgent) / "spool.db", 3);
  // A live message to an idle agent needs no spool.
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after random spool"));
  // A fired alarm becomes a spooled notice, which cannot be written now: the
  // idle agent gets it directly.
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs(), "cannot be spooled");
  auto warning =
      stderr_line_with(*listener_, "[FIRE-ERROR] spool write failed for " + kAgent + ": ", 10s);
  EXPECT_TRUE(warning) << listener_->stderr_so_far();
  EXPECT_TRUE(wait_for_event([&] { return tally_.alarms.contains("cannot be spooled"); }));
  EXPECT_TRUE(wait_until([&] { return read_file(pulse_file()) == "[]"; }));
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after the failed alarm"));
}

TEST_F(ReliabilityDamage, RegistryOfRandomBytesSendsMessagesThroughTheSpool) {
  listener_ = start_serving_listener(kAgent);
  replace_with_random(dorvery() / ".registry", 4);
  // The address cannot be looked up, so the message takes the spool, which
  // the idle listener reads every turn.
  EXPECT_EQ(deliver_message_reporting(kAgent, "bob", "through the spool", dorvery_home()),
            DeliveryOutcome::queued);
  EXPECT_TRUE(wait_for_event([&] { return tally_.messages.contains("through the spool"); }));
  ASSERT_NO_FATAL_FAILURE(expect_still_serving("after random registry"));
  expect_alarm_fires("alarm after random registry");
  // A listener that cannot register says so and ends.
  auto other = start_listener_only("other");
  auto warning = stderr_line_with(other, "Failed to bind: Failed to register address: ");
  EXPECT_TRUE(warning) << other.stderr_so_far();
  EXPECT_EQ(other.wait(kPatience), 1);
}

}  // namespace
}  // namespace kiv::testing
