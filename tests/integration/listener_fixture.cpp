/*
 * Runs the command-line program as real child processes and watches them from outside, through
 * exit codes, stderr lines, the registry and files in the perch. Every process comes from one
 * launch helper, and waiting for a state is done by polling against a deadline, so a hung child
 * fails a test instead of blocking it.
 */
#include "listener_fixture.h"

#include <thread>

#include "common/dorvery.h"
#include "common/registry.h"

namespace kiv::testing {

namespace fs = std::filesystem;

platform::ChildProcess ListenerProcessTest::start(const std::vector<std::string>& args,
                                                  const std::string& program) {
  platform::ChildOptions options;
  options.exe = sibling_executable(program);
  options.args = args;
  auto child = platform::ChildProcess::start(options);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().message);
  return std::move(*child);
}

platform::ChildProcess ListenerProcessTest::start_listener(const std::string& agent,
                                                           const std::vector<std::string>& extra) {
  std::vector<std::string> args{"poll", agent, "listen"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = start(args);
  // Both signs must hold at once: a registered address alone does not show that the idle marker
  // exists yet.
  bool ready = wait_until([&] {
    return lookup_address(agent, dorvery_home()).has_value() &&
           fs::exists(perch(agent) / ".idle-ready");
  });
  if (!ready) throw std::runtime_error("listener for " + agent + " did not come up");
  return child;
}

int ListenerProcessTest::run_dorv(const std::vector<std::string>& args) {
  auto child = start(args);
  auto code = child.wait(kPatience);
  // -1000 stands for no exit code within kPatience, so a check for 0 or 1 fails on a timeout too.
  return code.value_or(-1000);
}

// Lines read before the match are consumed, so a later search cannot find them again.
std::optional<std::string> ListenerProcessTest::stderr_line_with(
    platform::ChildProcess& child, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline can pass after the loop test, leaving zero or less; the wait is then 1 ms.
    auto line = child.read_stderr_line(std::max(left, 1ms));
    if (line && line->find(needle) != std::string::npos) return line;
    if (!line) break;
  }
  return std::nullopt;
}

bool ListenerProcessTest::wait_until(const std::function<bool()>& condition,
                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look counts a condition that came true during the final sleep.
  return condition();
}

fs::path ListenerProcessTest::perch(const std::string& agent) const {
  // Unqualified, this call would recurse forever.
  return TempHomeTest::perch(agent);
}

}  // namespace kiv::testing
