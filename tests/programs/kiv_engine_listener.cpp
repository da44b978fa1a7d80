// Runs a listener the way `dorv poll` does, with the spool timeout shortened
// through its options, and reports on standard output when run_listener
// returns, with the listener's exit code as its own.
//
// Usage: kiv_engine_listener AGENT SPOOL_TIMEOUT_SECS [exit-after-drain]
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "common/dorvery.h"
#include "dorv/event_print.h"
#include "dorv/exit_status.h"
#include "dorv/poll.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc < 3) return kiv::dorv::exit_code(kiv::dorv::ExitStatus::usage);
  kiv::dorv::ListenerOptions options;
  options.agent_id = argv[1];
  options.poll_interval = std::chrono::milliseconds(100);
  options.spool_timeout = std::chrono::seconds(std::atoll(argv[2]));
  options.exit_after_first_batch = argc > 3 && std::string(argv[3]) == "exit-after-drain";
  int code = 0;
  try {
    options.home = kiv::resolve_home();
    options.plugin_list = kiv::claude_plugin_list();
    code = kiv::dorv::run_listener(options);
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string(e.what()) + "\n");
    return kiv::dorv::exit_code(kiv::dorv::ExitStatus::fatal);
  }
  kiv::dorv::print_stdout_line("run_listener returned");
  return code;
}
