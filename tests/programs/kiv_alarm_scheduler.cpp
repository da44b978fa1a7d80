// Schedules COUNT alarms for AGENT, all already due, one append_alarm each, so
// that tests can run several schedulers against one pulse file at once.
//
//   kiv_alarm_scheduler AGENT PREFIX COUNT
//
// The messages are PREFIX "-" 0 .. PREFIX "-" COUNT-1. KIV_HOME comes from the
// environment. Exit codes: 0 done, 2 usage, 3 stopped.
#include <cstdio>
#include <exception>
#include <string>

#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  try {
    std::string agent = argv[1];
    std::string prefix = argv[2];
    int count = std::stoi(argv[3]);
    const kiv::Home home = kiv::resolve_home();
    kiv::make_pulse_dir(home);
    for (int i = 0; i < count; ++i)
      kiv::dorv::append_alarm(home, agent, kiv::unix_time_secs() - 1,
                              prefix + "-" + std::to_string(i));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stopped: %s\n", e.what());
    return 3;
  }
}
