// The steps of one loop turn that other files provide: the sign-off scan,
// the hand-off check and the three delivery procedures.
//
// Each runs on the loop's thread with the listener's state. A procedure that
// returns true has ended the listener by returning (exit_after_drain): the
// loop must return from run_listener at once.
#pragma once

#include <string>

#include "dorv/listener_state.h"

namespace kiv::dorv {

// Forwards new commune and signoff drops; ends the process on a signoff.
void signoff_step(ListenerState& state);

// Returns when there is nothing to hand over to; otherwise hands off and ends
// the process.
void handoff_check(ListenerState& state);

// A message that arrived on the socket during the wait.
bool handle_live_message(ListenerState& state, const std::string& payload);
// Delivers held messages once the spool timeout has passed.
bool spool_timeout_step(ListenerState& state);
// Delivers pending messages while the agent is idle-ready.
bool pending_delivery(ListenerState& state);

}  // namespace kiv::dorv
