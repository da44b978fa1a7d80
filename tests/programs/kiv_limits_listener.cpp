// Runs a listener the way `dorv poll` does, with the delivery limits and the
// flood window set through its options, so that a test need not wait a
// minute for a quiet sender.
//
// Usage: kiv_limits_listener AGENT FLOOD_LIMIT LOOP_LIMIT WINDOW_SECS
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "common/dorvery.h"
#include "dorv/exit_status.h"
#include "dorv/poll.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc < 5) return kiv::dorv::exit_code(kiv::dorv::ExitStatus::usage);
  kiv::dorv::ListenerOptions options;
  options.agent_id = argv[1];
  options.poll_interval = std::chrono::milliseconds(100);
  options.limits = {std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4])};
  try {
    options.home = kiv::resolve_home();
    options.plugin_list = kiv::claude_plugin_list();
    return kiv::dorv::run_listener(options);
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string(e.what()) + "\n");
    return kiv::dorv::exit_code(kiv::dorv::ExitStatus::fatal);
  }
}
