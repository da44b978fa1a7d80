/*
 * Runs the sibling executable kiv_render_print as a child process and checks the exact bytes that
 * reach its standard output. The first test reads everything after a normal exit; the second
 * closes the reading end first and expects the child to fail loudly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/child_process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

using namespace std::chrono_literals;

platform::ChildOptions render_child(std::vector<std::string> args) {
  return {.exe = testing::sibling_executable("kiv_render_print"), .args = std::move(args)};
}

// Everything the child wrote to standard output once it has ended.
std::string whole_stdout(platform::ChildProcess& child) {
  // EXPECT rather than ASSERT: a function that returns a value cannot use gtest's ASSERT macros.
  EXPECT_EQ(child.wait(10s), 0) << child.stderr_so_far();
  std::string out;
  while (auto line = child.read_stdout_line(5s)) out += *line + "\n";
  return out + child.stdout_so_far();
}

TEST(PrintEvent, WritesTheBlockAndOneLineFeed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"event", "a-1", "b-2", "x & y\nz"},
       "<EVENT type=\"msg\" from=\"b-2\">x &amp; y<br>z</EVENT>\n"},
      {{"event", "a-1", "a-1", "TIMED PULSE (target=t; fired=f): m"},
       "<EVENT type=\"alarm\" target-time=\"t\" current-time=\"f\">m</EVENT>\n"},
      {{"line", "PULSE_TRIGGER (2025-01-02 03:04:05 PST)"},
       "PULSE_TRIGGER (2025-01-02 03:04:05 PST)\n"},
  };
  for (const auto& [args, expected] : cases) {
    auto child = platform::ChildProcess::start(render_child(args));
    // Ends the test here, since a child that did not start must not be dereferenced below.
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(whole_stdout(*child), expected) << args[0];
  }
}

// A reader that went away must not look like a delivered event.
TEST(PrintEvent, AFailedWriteStops) {
  // The child holds its write until a line arrives on standard input. Without that it could write
  // and exit before close_stdout, and the failure would not occur.
  auto options = render_child({"--after-stdin-line", "event", "a-1", "b-2", "hi"});
  options.pipe_stdin = true;
  auto child = platform::ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error().message;
  child->close_stdout();
  ASSERT_TRUE(child->write_stdin("go\n"));
  child->close_stdin();
  EXPECT_EQ(child->wait(10s), 3);
  auto line = child->read_stderr_line(5s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("Failed to write to standard output: ")) << *line;
}

}  // namespace
}  // namespace kiv::dorv
