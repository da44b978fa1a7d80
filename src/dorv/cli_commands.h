// The sub-commands of the dorv command line, after parsing and the id checks.
// Each returns the process's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dorv/alarm_period.h"
#include "dorv/exit_status.h"
#include "dorv/listener_options.h"

namespace kiv::dorv {

struct AlarmArgs {
  std::string agent_id;
  std::optional<int64_t> at_epoch;
  std::optional<int64_t> in_secs;
  // A recurring alarm's period; without --at or --in it first fires one
  // period from now.
  std::optional<AlarmPeriod> every;
  std::string message;
};

// Runs the listener in the home the environment names (with Claude Code's
// plug-in list found there too); the listener's exit code.
int run_poll(ListenerOptions options);
int run_alarm(const AlarmArgs& args);
int run_stop(const std::string& agent_id);

}  // namespace kiv::dorv
