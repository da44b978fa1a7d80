// Delivery to the agent: the turn steps that hand messages to the agent as
// EVENT blocks on standard output, from the socket and from the spool.
//
// Each runs on the loop's thread with the listener's state and returns
// kGoOn, or why the listener ends; the loop then ends at once with that
// reason (listener_end.h), before any further step. The sending side, which
// brings messages to a listener, is common/sender.h.
#pragma once

#include "common/message.h"
#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// A message that arrived on the socket during the wait.
StepResult handle_live_message(ListenerState& state, const Message& message);
// Delivers held messages once the spool timeout has passed.
StepResult spool_timeout_step(ListenerState& state);
// Delivers pending messages while the agent is idle-ready.
StepResult pending_delivery(ListenerState& state);

}  // namespace kiv::dorv
