/*
 * Tests what counts as evidence of a fired alarm, how the wait for it ends, and how listener
 * threads finish. The wait tests put a pulse file or spool rows in place and then call the wait,
 * with no listener running for their agent; positive cases can return at the first look, negative
 * ones must last their whole limit. One test runs a real listener and depends on the process-wide
 * thread count being zero when it starts.
 */
#include "listener_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "dorv/alarm_drain.h"
#include "dorv/pulse_file.h"
#include "platform/clock.h"
#include "scenario_env.h"
#include "text_trim.h"

namespace kiv::scenarios {
namespace {

using namespace std::chrono_literals;

TEST(TrimUnicodeSpace, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  // The accented case checks that whole characters are compared: a trim that dropped every byte
  // from 0x80 up would eat both bytes of the letter.
  std::vector<Case> cases = {
      {"[]\n", "[]"},
      {"  []  ", "[]"},
      {"\t\r\n\v\f[]", "[]"},
      {"\u00a0\u2003[]\u3000\u2029\u0085", "[]"},
      {"[ ]", "[ ]"},
      {"[]\u200b", "[]\u200b"},  // zero width space is not white space
      {"\u00e9[]\u00e9", "\u00e9[]\u00e9"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

class WaitForPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    init_scenario_environment();
    agent_ = unique_agent_id("wait");
    clear_agent_state(agent_);
  }
  void TearDown() override { clear_agent_state(agent_); }
  void write_pulse_file(std::string_view text) {
    ASSERT_TRUE(write_whole_file(pulse_file_path(agent_), text));
  }
  // Waits `limit` and requires that no evidence was seen and that the wait
  // did not give up before its deadline.
  void expect_no_evidence(std::chrono::milliseconds limit) {
    auto start = platform::mono_now();
    EXPECT_FALSE(wait_for_pulse(agent_, limit));
    EXPECT_GE(platform::mono_now() - start, limit);
  }
  std::string agent_;
};

TEST_F(WaitForPulse, DrainedPulseFileCountsWhateverItsPadding) {
  for (std::string_view text : {"[]", "[]\n", "  []  ", "\u00a0[]\u3000\r\n"}) {
    write_pulse_file(text);
    EXPECT_TRUE(wait_for_pulse(agent_, 5s)) << text;
  }
}

TEST_F(WaitForPulse, OtherPulseFileTextsAreNoEvidence) {
  // After trimming, the text must equal "[]" exactly; the one starting with \xff is not valid
  // UTF-8 and is rejected before it is trimmed. A 400 ms limit leaves time for about two looks, at
  // 0 and 200 ms.
  for (std::string_view text : {"[ ]", "[]x", "[]]", "\xff[]", R"([{"epoch":1,"message":"m"}])"}) {
    SCOPED_TRACE(text);
    write_pulse_file(text);
    expect_no_evidence(400ms);
  }
  SCOPED_TRACE("no pulse file, empty spool");
  clear_agent_state(agent_);
  expect_no_evidence(400ms);
}

TEST_F(WaitForPulse, OnlyAnUndeliveredTimedPulseInTheSpoolCounts) {
  const Home home = scenario_home();
  // The file still lists alarms.
  dorv::append_alarm(scenario_home(), agent_, unix_time_secs() + 3600, "later");
  ASSERT_TRUE(spool_message(agent_, "peer", "an ordinary message", home));
  expect_no_evidence(400ms);

  // The pulse file still lists "later", so the evidence can only come from the spooled row.
  dorv::fire_alarm({"wake up", unix_time_secs()}, agent_, home);
  EXPECT_TRUE(wait_for_pulse(agent_, 5s));

  // Once taken, the row is no longer undelivered, so the same alarm stops counting.
  ASSERT_TRUE(take_all_messages(agent_, home));
  expect_no_evidence(400ms);
}

// Both kinds of evidence are present, so false can only mean that the deadline was checked before
// the first look.
TEST_F(WaitForPulse, ZeroLimitMakesNoAttempt) {
  write_pulse_file("[]");
  dorv::fire_alarm({"wake up", unix_time_secs()}, agent_, scenario_home());
  EXPECT_FALSE(wait_for_pulse(agent_, 0ms));
}

// A scenario's clean-up ends its listener: the thread returns, so nothing of
// the run outlives it.
TEST(ListenerThread, ReturnsOnceItsAgentsFilesAreCleared) {
  init_scenario_environment();
  const std::string agent = unique_agent_id("thread");
  clear_agent_state(agent);
  (void)start_listener_thread(agent);
  const auto serving = platform::mono_now() + 20s;
  while (!entry_exists(scenario_perch(agent) / ".idle-ready") && platform::mono_now() < serving)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(entry_exists(scenario_perch(agent) / ".idle-ready")) << "the listener never served";
  EXPECT_EQ(wait_for_listener_threads(0ms), 1u);

  clear_agent_state(agent);
  // When the listener served quickly, these 20 s run out before its 30 s pulse trigger, so a
  // listener that ignored the clearing would still be counted.
  EXPECT_EQ(wait_for_listener_threads(20s), 0u) << "the listener still runs";
  clear_agent_state(agent);
}

TEST(RunContained, NoExceptionLeavesTheListenerThread) {
  // The last one throws a plain int, which only the catch-all handler takes. An exception that got
  // past the handlers would end the test process through std::terminate.
  std::vector<std::function<void()>> failures = {
      [] { stop("Failed to create dorvery directory", "denied"); },
      [] { throw std::runtime_error("broken"); },
      [] { throw 42; },
  };
  for (const auto& failure : failures) {
    bool ran = false;
    std::thread thread([&] {
      run_contained("agent", [&] {
        ran = true;
        failure();
      });
    });
    thread.join();
    EXPECT_TRUE(ran);
  }
}

}  // namespace
}  // namespace kiv::scenarios
