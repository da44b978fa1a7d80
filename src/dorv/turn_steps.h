// The steps of one loop turn that other files provide: the sign-off scan,
// the hand-off check and the three delivery procedures.
//
// Each runs on the loop's thread with the listener's state and returns
// kGoOn, or why the listener ends; the loop then ends at once with that
// reason (listener_end.h), before any further step.
#pragma once

#include "common/message.h"
#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// Forwards new commune and signoff drops; ends on a signoff (signoff.cpp).
StepResult signoff_step(ListenerState& state);

// Goes on when there is nothing to hand over to; otherwise hands off and
// ends (handoff.cpp).
StepResult handoff_check(ListenerState& state);

// A message that arrived on the socket during the wait (message_delivery.cpp).
StepResult handle_live_message(ListenerState& state, const Message& message);
// Delivers held messages once the spool timeout has passed.
StepResult spool_timeout_step(ListenerState& state);
// Delivers pending messages while the agent is idle-ready.
StepResult pending_delivery(ListenerState& state);

}  // namespace kiv::dorv
