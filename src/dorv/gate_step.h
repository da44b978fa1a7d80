// The delivery limits at work in a listener: each message from another agent
// passes the gate (delivery_gate.h) before it is written to the agent, what
// the gate holds goes into the spool as a held row, and once per turn of an
// idle-ready agent the owed notices are written and the holds that ended
// (quiet for a minute, or `dorv release`) are delivered.
//
// Never held: the agent's own messages (its alarms' notices), the file drops
// of the agent a psyche serves, and a loop notice that the other side of a
// pair sends. A message that cannot be stored as held is delivered rather
// than lost. Runs on the listener's thread with its state; the turn costs
// nothing extra while nothing is held.
#pragma once

#include <cstdint>
#include <vector>

#include "common/message.h"
#include "common/spool.h"
#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// Start-up: the gate with the listener's limits, the history opened, the
// flood window seeded with the deliveries of the last minute, and a release
// request left from before removed.
void open_gate(ListenerState& state, int64_t now);

// Whether a message that arrived at `arrived` goes to the agent now; false
// when it was held (and stored so).
bool pass_gate(ListenerState& state, const Message& shown, const Message& stored, int64_t now,
               int64_t arrived);
// The rows of a batch that go to the agent now, in order; the rest are held.
// `shown` gives each row as the agent would see it (the sender counted).
std::vector<Message> gate_rows(ListenerState& state, const std::vector<Message>& rows,
                               Message (*shown)(const Message&), int64_t now);
// The same for the hand-over's rows, each with its spool time.
std::vector<Message> gate_handed_over(ListenerState& state, const std::vector<TimedMessage>& rows,
                                      int64_t now);

// Whether `shown` is the loop notice the other side of a pair sent: a
// notice, not a message of the conversation (the history leaves it out).
bool is_peer_loop_notice(const Message& shown);

// The turn step of an idle-ready agent while something is held: notices,
// then released and quiet senders' messages.
StepResult gate_step(ListenerState& state);

// The notice blocks.
std::string flood_notice(const std::string& own, const std::string& from, int64_t held,
                         int64_t limit);
std::string loop_notice(const std::string& own, const std::string& peer, int64_t exchanged,
                        int64_t limit);

}  // namespace kiv::dorv
