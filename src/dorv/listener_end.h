// How a listener ends: every step of start-up and of a turn returns either
// "go on" or the reason to end, and one table turns the reason into its
// notice, its clean-up and the exit code that run_listener returns.
//
// Runs on the listener's thread. Nothing here ends the process: the exit
// code goes up to the entry point (dorv's main, a test program, a scenario
// thread), which decides.
#pragma once

#include <optional>
#include <string>

#include "dorv/listener_state.h"

namespace kiv::dorv {

enum class EndReason {
  // exit_after_first_batch (--exit-after-drain): the first batch was delivered.
  first_batch_delivered,
  // An interrupt or a stop marker: the ready file goes too.
  terminated,
  // The ready file was removed by someone else.
  ready_removed,
  // The --pulse-after time has come; `detail` holds the stamp.
  pulse_trigger,
  // A signoff drop was forwarded.
  signed_off,
  // Another listener holds the perch; `detail` holds the whole warning.
  duplicate,
  // The loopback socket could not be bound; `detail` holds the cause.
  bind_failed,
  // A wrapper manages upgrades: the perch is left as it is.
  handoff_deferred,
  // A hand-off child gives the agent back to its parent.
  handoff_bubbled,
  // The hand-off child could not be started; `detail` holds the cause.
  handoff_not_started,
  // The hand-off child ended with `child_code`.
  handoff_child_ended,
  // A child bubbled but no newer installation is found any more.
  handoff_race,
  // The Claude Code process the listener serves is gone; `detail` holds its
  // pid.
  session_ended,
  // Standard output is closed or fails; `detail` holds the whole error. What
  // was not written went back to the spool.
  output_closed,
  // The perch's lock cannot be taken at all; `detail` holds the warning.
  claim_failed,
};

struct ListenerEnd {
  EndReason reason;
  std::string detail;
  int child_code = 0;
};

// What a step returns: absent to go on, or why the listener ends.
using StepResult = std::optional<ListenerEnd>;

inline constexpr std::nullopt_t kGoOn = std::nullopt;

// Writes the reason's notice and does its clean-up, in the order the reason
// asks for, and returns the listener's exit code. Afterwards the state's
// destructors release nothing that the reason keeps (the registry row and
// info.json stay as the clean-up left them).
int finish_listener(ListenerState& state, const ListenerEnd& end);

}  // namespace kiv::dorv
