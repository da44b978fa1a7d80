/*
 * Checks the trace switch and the stamp inside the test process, and the printers through a child
 * process whose output is captured. The switch tests change KIV_TRACE through ScopedEnv and ask
 * trace_enabled() directly. The printer tests start kiv_base_print with a chosen environment, wait
 * for its exit code, then drain both streams and compare them byte for byte.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "platform/child_process.h"
#include "platform/env.h"
#include "test_support.h"

namespace kiv {
namespace {

using kiv::testing::ScopedEnv;

TEST(Trace, SwitchIsOnForAnyNonEmptyValueButZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},  {"0", false}, {"00", true},  {"false", true},
      {" 0", true},          {"0 ", true}, {"1", true},  {"yes", true},
  };
  for (const auto& [value, expected] : cases) {
    // A new scope for each case, so that no value carries over into the next one.
    ScopedEnv env;
    if (value)
      env.set("KIV_TRACE", *value);
    else
      env.unset("KIV_TRACE");
    EXPECT_EQ(trace_enabled(), expected) << value.value_or("(unset)");
  }
}

// A held switch keeps what the environment said when it was made, on its own
// thread only, and the outer one returns when an inner one ends.
TEST(Trace, HeldSwitchIgnoresLaterChangesOnItsThreadOnly) {
  ScopedEnv env;
  env.set("KIV_TRACE", "1");
  {
    const TraceSwitchHeld held;
    env.unset("KIV_TRACE");
    EXPECT_TRUE(trace_enabled());
    // Starts as true, so the false expected below can only come from the other thread having run.
    bool elsewhere = true;
    std::thread other([&] { elsewhere = trace_enabled(); });
    // Joined before the read, which would otherwise race with the thread's write.
    other.join();
    EXPECT_FALSE(elsewhere);
    {
      // Made after the variable was unset, so it holds false while the outer one still holds true.
      const TraceSwitchHeld inner;
      EXPECT_FALSE(trace_enabled());
    }
    EXPECT_TRUE(trace_enabled());
  }
  // With no hold left the environment decides again, and there the variable is unset.
  EXPECT_FALSE(trace_enabled());
}

TEST(Trace, PacificStampLabelComesFromTheOffsetAlone) {
  // Single digits in every field after the year show the padding to two places.
  const platform::LocalTime winter{2024, 1, 5, 9, 3, 7, -28800};
  EXPECT_EQ(pacific_stamp_of(winter), "2024-01-05 09:03:07 PST");
  // The last two are near misses, one second from -28800 and one minute from -25200: only an exact
  // match earns PST or PDT.
  const std::pair<int64_t, std::string> labels[] = {
      {-28800, "PST"}, {-25200, "PDT"}, {3600, "PT"}, {0, "PT"}, {-28799, "PT"}, {-25260, "PT"},
  };
  for (const auto& [offset, label] : labels) {
    platform::LocalTime local{2023, 12, 31, 23, 59, 59, offset};
    EXPECT_EQ(pacific_stamp_of(local), "2023-12-31 23:59:59 " + label) << offset;
  }
}

TEST(Trace, PacificStampHasTheFixedForm) {
  const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (PST|PDT|PT)");
  const std::string stamp = pacific_stamp();
  EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
}

// Standard output and standard error of one run of kiv_base_print, with
// KIV_TRACE set to `trace` (nullopt: unset).
struct PrintRun {
  // Stays -1 when the child cannot start, so such a run never looks like a success with code 0.
  int exit_code = -1;
  std::string out, err;
};

// Reads whole lines until none comes, putting back the line feed after each, then adds the text
// still held by the child object. Without that last step an ending that has no line feed would be
// lost from the comparison.
std::string drain(platform::ChildProcess& child, bool from_stderr) {
  std::string text;
  while (true) {
    auto line = from_stderr ? child.read_stderr_line(std::chrono::seconds(10))
                            : child.read_stdout_line(std::chrono::seconds(10));
    if (!line) break;
    text += *line + "\n";
  }
  return text + (from_stderr ? child.stderr_so_far() : child.stdout_so_far());
}

PrintRun run_print(std::vector<std::string> args, std::optional<std::string> trace = {}) {
  std::vector<platform::EnvPair> env;
  // The inherited KIV_TRACE is left out, so the result does not depend on the shell that runs the
  // tests and the name is never listed twice.
  for (auto& pair : platform::environment())
    if (pair.name != "KIV_TRACE") env.push_back(pair);
  if (trace) env.push_back({"KIV_TRACE", *trace});
  auto child =
      platform::ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_base_print"),
                                     .args = std::move(args),
                                     .env = env});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  PrintRun run;
  // A wait that yields no exit code within 20 seconds counts as -1.
  run.exit_code = child->wait(std::chrono::seconds(20)).value_or(-1);
  run.err = drain(*child, true);
  run.out = drain(*child, false);
  return run;
}

TEST(Trace, PrintersWriteTheExactBytes) {
  const PrintRun warning = run_print({"warning", "x"});
  EXPECT_EQ(warning.exit_code, 0);
  // The icon is spelled out as its UTF-8 bytes, E2 9A A0 for U+26A0, so the check does not rest on
  // the source encoding.
  EXPECT_EQ(warning.err, "\x1b[31m\xE2\x9A\xA0 x\x1b[0m\n");
  EXPECT_EQ(warning.out, "");

  const PrintRun notice = run_print({"notice", "check", "READY: agent"});
  EXPECT_EQ(notice.err, "\x1b[36m\xE2\x9C\x93 READY: agent\x1b[0m\n");
  EXPECT_EQ(notice.out, "");
  EXPECT_EQ(run_print({"notice", "cross", "STOP: agent"}).err,
            "\x1b[36m\xE2\x9C\x96 STOP: agent\x1b[0m\n");

  EXPECT_EQ(run_print({"plain", "[FIRE-ERROR] boom"}).err, "[FIRE-ERROR] boom\n");
}

TEST(Trace, TraceLinesFollowTheSwitch) {
  EXPECT_EQ(run_print({"trace", "[POLL-DEBUG] t"}).err, "");
  EXPECT_EQ(run_print({"trace", "[POLL-DEBUG] t"}, "0").err, "");
  EXPECT_EQ(run_print({"trace", "[POLL-DEBUG] t"}, "").err, "");
  // The text "false" switches tracing on, since only an empty value and "0" count as off.
  EXPECT_EQ(run_print({"trace", "[POLL-DEBUG] t"}, "false").err, "[POLL-DEBUG] t\n");
}

TEST(Trace, FailedWriteToStandardErrorStops) {
  // The child closes its C stream, which closes the descriptor (POSIX) or
  // the standard handle (Windows) under it.
  const PrintRun run = run_print({"closed-warning", "x"});
  // With standard error closed, the child's report is looked for on standard output.
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(run.out.starts_with("Failed to write to standard error: ")) << run.out;
  // Longer than the fixed text and its line feed, so a reason must follow the colon.
  EXPECT_GT(run.out.size(), std::string("Failed to write to standard error: \n").size());
}

}  // namespace
}  // namespace kiv
