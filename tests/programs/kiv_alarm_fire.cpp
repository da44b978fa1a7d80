// Drains one due alarm of AGENT the way a listener does, so that tests can see
// what the drain writes to standard error.
//
//   kiv_alarm_fire AGENT
//
// Writes AGENT's pulse file with one alarm due five seconds ago (message
// kFireMessage below), loads it, drains it into the cache and prints
// "epoch=E remaining=N" on standard output. KIV_HOME and KIV_TRACE come from
// the environment. Exit codes: 0 drained, 2 usage, 3 stopped.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "dorv/alarm_drain.h"
#include "dorv/pulse_file.h"

namespace {

// A quote, a tab and a backslash, for the rendering of the traced cache list.
constexpr const char* kFireMessage = "say \"hi\"\t\\ now";

int drain_one(const std::string& agent) {
  using namespace kiv::dorv;
  const kiv::Home home = kiv::resolve_home();
  kiv::make_pulse_dir(home);
  auto path = kiv::pulse_file_path(home, agent);
  int64_t epoch = kiv::unix_time_secs() - 5;
  write_pulse_file(path, {{kFireMessage, epoch}});
  auto cache = load_pulse_file(path).entries;
  std::vector<FiredAlarm> owed;
  kiv::make_dorvery_dir(home);
  drain_due_into_cache(cache, owed, agent, path, home, kiv::unix_time_secs());
  std::printf("epoch=%lld remaining=%zu\n", static_cast<long long>(epoch), cache.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    return drain_one(argv[1]);
  } catch (const std::exception& e) {
    std::printf("stopped: %s\n", e.what());
    return 3;
  }
}
