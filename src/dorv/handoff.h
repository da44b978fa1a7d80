// Handing the agent over to a newer installed dorv: the child's command line
// and environment, and whether this listener is itself a hand-off child.
//
// The hand-off itself is handoff_check (below), run once per loop
// turn. Pure functions apart from is_handoff_child, which reads the
// environment. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dorv/listener_end.h"
#include "dorv/listener_state.h"
#include "platform/env.h"

namespace kiv::dorv {

// DORV_HANDOFF_CHILD is set (any valid value, the empty one included).
bool is_handoff_child();

// "poll", agent id, "listen", then "--psyche" (psyche wins) or "--live".
// Nothing else of the listener's options is passed on.
std::vector<std::string> handoff_args(std::string_view agent_id, bool live, bool psyche);

// `current` in its order without the entries named DORV_HANDOFF_CHILD or
// KIV_TRAMPOLINE_GUARD in any ASCII letter case, then DORV_HANDOFF_CHILD=1 and
// KIV_TRAMPOLINE_GUARD=1: the child's whole environment.
std::vector<platform::EnvPair> handoff_environment(std::vector<platform::EnvPair> current);

// The turn step, on the loop's thread: goes on when there is nothing to hand
// over to; otherwise hands off and ends.
StepResult handoff_check(ListenerState& state, platform::MonoInstant now);

}  // namespace kiv::dorv
