// Runs a listener the way `dorv poll` does, with the spool timeout shortened
// through the engine's test seam, and reports on standard output when
// run_listener returns (the exit_after_drain end).
//
// Usage: kiv_engine_listener AGENT SPOOL_TIMEOUT_SECS [exit-after-drain]
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "dorv/events.h"
#include "dorv/poll.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc < 3) return 64;
  kiv::dorv::set_spool_timeout_for_testing(std::chrono::seconds(std::atoll(argv[2])));
  bool exit_after_drain = argc > 3 && std::string(argv[3]) == "exit-after-drain";
  try {
    kiv::dorv::run_listener(argv[1], "msg", false, false, false, std::chrono::milliseconds(100),
                            std::nullopt, std::nullopt, exit_after_drain);
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string(e.what()) + "\n");
    return 70;
  }
  kiv::dorv::print_stdout_line("run_listener returned");
  return 0;
}
