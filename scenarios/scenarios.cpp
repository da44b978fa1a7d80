#include "scenarios.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/dorvery.h"
#include "common/markers.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "listener_thread.h"
#include "scenario_env.h"
#include "scenario_failure.h"

namespace kiv::scenarios {

namespace {

constexpr std::chrono::milliseconds kWaitLimit{5000};

// unix_time_secs() + offset; an overflow fails the scenario rather than wrapping
// into an alarm of another era.
int64_t epoch_from_now(int64_t offset) {
  int64_t epoch = 0;
  if (__builtin_add_overflow(unix_time_secs(), offset, &epoch))
    throw ScenarioFailure("alarm epoch out of range");
  return epoch;
}

// The verdict comes after the agent's files are cleared, so that a failed run
// leaves no pulse file or perch behind. Without its ready marker the
// scenario's listener ends at its next turn, and its thread returns.
void conclude(const std::string& agent_id, bool fired, std::string_view failure) {
  clear_agent_state(agent_id);
  if (!fired) throw ScenarioFailure(std::string(failure));
}

}  // namespace

void startup_scan_still_fires_within_5s() {
  init_scenario_environment();
  std::string agent_id = unique_agent_id("startup-scan");
  clear_agent_state(agent_id);
  // Due before any listener exists, so only the start-up scan can fire it.
  dorv::append_alarm(scenario_home(), agent_id, epoch_from_now(-5), "startup-scan-fire-me");
  (void)start_listener_thread(agent_id);
  bool fired = wait_for_pulse(agent_id, kWaitLimit);
  conclude(agent_id, fired,
           "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)");
}

void mid_iteration_alarm_fires_within_5s() {
  init_scenario_environment();
  std::string agent_id = unique_agent_id("mid-iter");
  clear_agent_state(agent_id);
  // No pulse file yet: the listener enters its loop with an empty alarm cache.
  (void)start_listener_thread(agent_id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  dorv::append_alarm(scenario_home(), agent_id, epoch_from_now(2), "mid-iter-fire-me");
  // A busy agent keeps the listener in the part of its loop that waits for
  // the agent to become idle; the alarm has to fire there.
  clear_idle_ready(scenario_perch(agent_id));
  bool fired = wait_for_pulse(agent_id, kWaitLimit);
  conclude(agent_id, fired,
           "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)");
}

}  // namespace kiv::scenarios
