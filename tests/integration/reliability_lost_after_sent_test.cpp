// What a listener took must never be lost, and a sender says "sent" only for
// what the listener kept: a message it could not store has its connection
// reset (the sender then spools it or reports it lost), a message it could
// not write to a closed standard output goes back to its spool for the next
// listener, and an alarm whose notice cannot be spooled is written to an idle
// agent directly or kept in the pulse file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "common/dorvery.h"
#include "common/sender.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = "target";
constexpr int kFatalExit = 70;

// A spool that no connection can read: the file and its side files replaced
// by random bytes (emptied and overwritten in place where Windows keeps the
// listener's open copy).
void damage_spool(const fs::path& spool) {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const fs::path path = spool.string() + side;
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && *side != '\0') fs::resize_file(path, 0, ec);
  }
  write_file(spool, random_bytes(7, 4096));
}

class ReliabilityLostAfterSent : public ReliabilityTest {
 protected:
  EventTally tally_;

  bool wait_for(platform::ChildProcess& listener, const std::function<bool()>& seen) {
    return tally_until(listener, tally_, seen);
  }

  fs::path spool() const { return perch(kAgent) / "spool.db"; }
  fs::path idle_ready() const { return perch(kAgent) / ".idle-ready"; }
  fs::path pulse_file() const { return make_pulse_dir(kiv_home()) / (kAgent + ".json"); }
};

// The agent is busy, so the live message must be spooled, and the spool is
// damaged: the listener cannot keep the message. Its sender must not say
// "sent": it tries the spool itself, which fails as well, and says "lost".
TEST_F(ReliabilityLostAfterSent, MessageTheListenerCannotStoreIsNotReportedSent) {
  if (under_wine()) GTEST_SKIP() << "wine closes a socket in order even when told to reset it";
  auto listener = start_serving_listener(kAgent);
  fs::remove(idle_ready());
  damage_spool(spool());
  EXPECT_EQ(deliver_message_reporting(kAgent, "bob", "cannot be stored", dorvery_home()),
            DeliveryOutcome::lost);
  auto warning = stderr_line_with(listener, "could not be stored", 10s);
  EXPECT_TRUE(warning) << listener.stderr_so_far();
  EXPECT_NE(warning->find("connection was reset"), std::string::npos) << *warning;
  EXPECT_FALSE(listener.wait(0ms).has_value()) << "the listener goes on serving";
}

// Standard output closed by its reader: the message the listener took is
// not lost. The sender's "sent" stays true: the message waits in the spool,
// pending, for the next listener, and the listener ends with the fatal error.
TEST_F(ReliabilityLostAfterSent, MessageForAClosedStandardOutputGoesBackToTheSpool) {
  auto listener = start_serving_listener(kAgent);
  listener.close_stdout();
  EXPECT_EQ(deliver_message_reporting(kAgent, "bob", "for the next listener", dorvery_home()),
            DeliveryOutcome::sent);
  EXPECT_TRUE(stderr_line_with(listener, "Failed to write to standard output", 10s))
      << listener.stderr_so_far();
  EXPECT_EQ(listener.wait(10s), kFatalExit);
  auto rows = peek_messages(kAgent, dorvery_home());
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "bob");
  EXPECT_EQ((*rows)[0].body, "for the next listener");

  auto next = start_serving_listener(kAgent);
  EXPECT_TRUE(wait_for(next, [&] { return tally_.messages.contains("for the next listener"); }))
      << next.stderr_so_far();
}

// An alarm whose notice cannot be spooled is no longer dropped as fired:
// while the agent is busy it stays in the pulse file (one warning, however
// many turns fail), and once the agent is idle it is written to it directly.
TEST_F(ReliabilityLostAfterSent, AlarmThatCannotBeSpooledWaitsAndReachesTheIdleAgent) {
  auto listener = start_serving_listener(kAgent);
  fs::remove(idle_ready());
  damage_spool(spool());
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs(), "kept for the agent");
  EXPECT_TRUE(stderr_line_with(listener, "[FIRE-ERROR] spool write failed for " + kAgent, 10s))
      << listener.stderr_so_far();
  std::this_thread::sleep_for(1500ms);  // a few more turns, each failing again
  EXPECT_NE(read_file(pulse_file()).find("kept for the agent"), std::string::npos)
      << "the alarm must stay in its file";
  tally_.take_lines(listener);
  EXPECT_TRUE(tally_.alarms.empty());

  write_file(idle_ready(), "");
  EXPECT_TRUE(wait_for(listener, [&] { return tally_.alarms.contains("kept for the agent"); }))
      << listener.stderr_so_far();
  EXPECT_TRUE(wait_until([&] { return read_file(pulse_file()) == "[]"; }));
  // The first warning was read above; no turn after it warned again.
  const std::string err = listener.stderr_so_far();
  EXPECT_EQ(err.find("spool write failed"), std::string::npos) << err;
  std::this_thread::sleep_for(1s);
  tally_.take_lines(listener);
  EXPECT_EQ(tally_.alarms["kept for the agent"], 1);
}

}  // namespace
}  // namespace kiv::testing
