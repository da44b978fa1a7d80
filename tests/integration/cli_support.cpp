/*
 * Runs dorv as a child process for the command-line tests: start it in the work folder, wait for
 * its exit, then drain standard output and standard error into one CommandRun. A separate helper
 * splits such text into lines for comparison.
 */
#include "cli_support.h"

#include <sstream>

namespace kiv::testing {

namespace {

// Both streams to their ends: the child has exited, so they end soon.
std::string rest_of(platform::ChildProcess& child, bool out) {
  std::string text;
  for (;;) {
    auto line = out ? child.read_stdout_line(2s) : child.read_stderr_line(2s);
    if (!line) break;
    text += *line + "\n";
  }
  return text + (out ? child.stdout_so_far() : child.stderr_so_far());
}

}  // namespace

CommandRun CliTest::dorv(const std::vector<std::string>& args, const std::filesystem::path& exe) {
  platform::ChildOptions options;
  options.exe = exe.empty() ? sibling_executable("dorv") : exe;
  options.args = args;
  options.cwd = work_dir();
  auto child = platform::ChildProcess::start(options);
  // Throws because a gtest ASSERT cannot be used in a function that returns a value.
  if (!child) throw std::runtime_error("cannot start dorv: " + child.error().message);
  CommandRun run;
  // Without an exit code within 30 s the result is -1000, which matches no code a test expects.
  run.code = child->wait(30s).value_or(-1000);
  run.out = rest_of(*child, true);
  run.err = rest_of(*child, false);
  return run;
}

std::vector<std::string> CliTest::lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kiv::testing
