// A listener running as a real child process in a temporary home, with its
// standard output (EVENT blocks) and standard error (notices) read line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "test_support.h"

namespace kiv::testing {

using namespace std::chrono_literals;

// How long a test waits for what must come (a listener serving, a line, an
// event, an exit). A wait returns as soon as its condition holds, so only a
// failing test waits this long; it is generous because a machine loaded by
// other builds can hold a child process, above all under wine or the
// sanitizers, for seconds at a time.
constexpr std::chrono::milliseconds kPatience = 20s;

class ListenerProcessTest : public TempHomeTest {
 protected:
  // Starts `dorv` (or another program beside the tests) with `args`.
  platform::ChildProcess start(const std::vector<std::string>& args,
                               const std::string& program = "dorv");
  // Starts `dorv poll AGENT listen EXTRA...` and waits for its socket to be
  // registered and its idle-ready marker to be written.
  platform::ChildProcess start_listener(const std::string& agent,
                                        const std::vector<std::string>& extra = {});
  // Runs a dorv command to its end and returns its exit code.
  int run_dorv(const std::vector<std::string>& args);

  // The next stderr line that contains `needle`, waiting at most `timeout`.
  static std::optional<std::string> stderr_line_with(platform::ChildProcess& child,
                                                     const std::string& needle,
                                                     std::chrono::milliseconds timeout = kPatience);
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = kPatience);

  std::filesystem::path perch(const std::string& agent) const;
};

}  // namespace kiv::testing
