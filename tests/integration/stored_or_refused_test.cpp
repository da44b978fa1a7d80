// The command line says "set" or "sent" only for what it stored or handed on,
// refuses what cannot be stored before touching anything, and a listener
// given any accepted poll interval, or any message, keeps its alarms on time.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/dorvery.h"
#include "common/sender.h"
#include "common/spool.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "platform/clock.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoredOrRefused : public ReliabilityTest {
 protected:
  // Runs dorv with `args` (standard input fed with `input` when given) and
  // returns its exit code and standard error.
  std::pair<int, std::string> run(const std::vector<std::string>& args,
                                  const std::optional<std::string>& input = std::nullopt) {
    platform::ChildOptions options;
    options.exe = sibling_executable("dorv");
    options.args = args;
    options.pipe_stdin = input.has_value();
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start dorv: " + child.error().message);
    if (input) {
      EXPECT_TRUE(child->write_stdin(*input));
      child->close_stdin();
    }
    auto code = child->wait(10s);
    return {code.value_or(-1000), child->stderr_so_far()};
  }
};

TEST_F(StoredOrRefused, AnAlarmThatWasNotWrittenIsReportedAsAFailure) {
  // The temporary file cannot be made: a folder with content stands at its
  // name.
  fs::create_directories(make_pulse_dir(kiv_home()) / "alice.json.tmp" / "inside");
  auto [code, err] = run({"alarm", "alice", "--in", "60", "lost"});
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("dorv: the alarm for alice was not set: "), std::string::npos) << err;
  EXPECT_EQ(err.find("alarm set"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(pulse_file("alice")));

  fs::remove_all(make_pulse_dir(kiv_home()) / "alice.json.tmp");
  auto [stored, out] = run({"alarm", "alice", "--in", "60", "kept"});
  EXPECT_EQ(stored, 0) << out;
  EXPECT_EQ(dorv::load_pulse_file(pulse_file("alice")).entries.size(), 1u);
}

TEST_F(StoredOrRefused, MessagesThatAreNotUtf8AreUsageErrors) {
  const std::string bad = "caf\xE9 \xFF";
  auto listener = start_serving_listener("alice");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "alice", "--from", "bob", "-"}, {"send", "alice", "-"}}) {
    auto [code, err] = run(args, bad);
    EXPECT_EQ(code, 64) << err;
    EXPECT_NE(err.find("the message is not valid UTF-8"), std::string::npos) << err;
  }
  EXPECT_FALSE(listener.read_stdout_line(700ms)) << "a refused message reached the agent";
  auto rows = peek_messages("alice", dorvery_home());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(StoredOrRefused, IdsWhoseFileNamesWouldBeTooLongAreRefused) {
  const std::string too_long(246, 'a');
  const std::vector<std::vector<std::string>> commands = {
      {"alarm", too_long, "--in", "5", "m"},
      {"send", too_long, "hi"},
      {"send", "alice", "--from", too_long, "hi"},
      {"poll", std::string(256, 'a'), "listen"},
      {"stop", too_long},
      {"alarm", "alice,bob", "--in", "5", "m"},
  };
  for (const auto& args : commands) {
    auto [code, err] = run(args);
    EXPECT_EQ(code, 64) << args[0] << ": " << err;
    EXPECT_NE(err.find("invalid agent id"), std::string::npos) << err;
  }
  EXPECT_TRUE(fs::is_empty(make_pulse_dir(kiv_home())));
}

// A poll interval of 2^32 ms once wrapped to 0 in the wait, and the listener
// spun through turns without waiting. Every turn traces its deadline, so an
// idle listener writes about one such line per wait.
TEST_F(StoredOrRefused, AHugePollIntervalIsClampedAndTheListenerWaits) {
  ScopedEnv env;
  env.set("KIV_TRACE", "1");
  auto listener = start_serving_listener("alice", {"--poll-interval", "4294967296"});
  std::this_thread::sleep_for(1500ms);
  const std::string err = listener.stderr_so_far();
  EXPECT_NE(err.find("--poll-interval 4294967296 is above one day; taking 86400000 ms"),
            std::string::npos);
  std::size_t turns = 0;
  for (std::size_t at = err.find("[POLL-DEBUG] deadline"); at != std::string::npos;
       at = err.find("[POLL-DEBUG] deadline", at + 1))
    ++turns;
  EXPECT_LE(turns, 3u) << "the listener does not wait: " << turns << " turns in 1.5 s";
}

// Escaping a body full of markup once took time quadratic in its length: one
// such message held the loop, and with it a due alarm, for minutes.
TEST_F(StoredOrRefused, ALargeEscapedMessageDoesNotHoldBackADueAlarm) {
  auto listener = start_serving_listener("alice", {"--poll-interval", "500"});
  const int64_t epoch = unix_time_secs() + 2;
  dorv::append_alarm(kiv_home(), "alice", epoch, "due");
  std::this_thread::sleep_for(700ms);  // the loop has the alarm in its cache
  // 1 MiB: quadratic escaping held the loop for seconds over it (minutes at
  // 16 MiB), while the 5 MiB block it becomes still passes a slow pipe
  // (wine's) well within the bound.
  const std::string body(1u << 20, '&');
  EXPECT_EQ(deliver_message_reporting("alice", "bob", body, dorvery_home()), DeliveryOutcome::sent);

  bool saw_message = false;
  std::optional<double> alarm_at;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!(saw_message && alarm_at) && std::chrono::steady_clock::now() < give_up) {
    auto line = listener.read_stdout_line(1s);
    if (!line) continue;
    if (line->starts_with("<EVENT type=\"msg\" from=\"bob\">&amp;&amp;")) saw_message = true;
    if (line->starts_with("<EVENT type=\"alarm\"") && line->ends_with(">due</EVENT>"))
      alarm_at = static_cast<double>(platform::wall_nanos().value_or(0)) / 1e9;
  }
  EXPECT_TRUE(saw_message);
  ASSERT_TRUE(alarm_at) << "the alarm did not come within 20 s";
  // Due within one poll interval and one second of its epoch second; the
  // rest is room for a loaded machine.
  EXPECT_LE(*alarm_at - static_cast<double>(epoch), 4.0);
}

}  // namespace
}  // namespace kiv::testing
