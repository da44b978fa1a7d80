// Delivery to the agent: the turn steps that hand messages to the agent as
// EVENT blocks on standard output, from the socket and from the spool.
//
// Each runs on the loop's thread with the listener's state and returns
// kGoOn, or why the listener ends; the loop then ends at once with that
// reason (listener_end.h), before any further step. What is handed out is
// never lost: a block that cannot be written whole (standard output closed,
// or a reader that takes nothing while the listener is asked to end) goes
// back to the spool with everything after it, and a live message that can be
// neither written nor stored has its connection reset, so that its sender
// keeps it. The sending side, which
// brings messages to a listener, is common/sender.h.
#pragma once

#include <string>
#include <vector>

#include "common/message.h"
#include "common/wall_clock.h"
#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// A message that arrived on the socket during the wait, handled at `now`
// (which a busy agent's spool timeout counts from).
StepResult handle_live_message(ListenerState& state, const Message& message, const Now& now);
// Delivers held messages once the spool timeout has passed at `now`.
StepResult spool_timeout_step(ListenerState& state, const Now& now);
// Delivers pending messages while the agent is idle-ready.
StepResult pending_delivery(ListenerState& state, const Now& now);

// Writes the rows start-up's hand-over took from the spool, each as it
// stands; what cannot be written goes back to the spool as pending, and the
// listener ends as after any failed write.
StepResult write_handed_over(ListenerState& state, const std::vector<Message>& rows);

// Delivers messages a release took from the held rows, past the delivery
// limits, as any batch from the spool.
StepResult deliver_released(ListenerState& state, const std::vector<Message>& rows);
// Writes one notice block of the delivery limits to the agent.
StepResult write_notice(ListenerState& state, const std::string& block);

// Writes a fired alarm's notice that could not be spooled straight to the
// agent, when the agent is idle-ready. True once it was written whole; false
// when the agent is busy or the write failed (the caller keeps the alarm).
bool write_alarm_to_agent(ListenerState& state, const Message& notice);

}  // namespace kiv::dorv
