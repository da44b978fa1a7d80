// The ways a listener ends its process, shared by the loop's steps.
#pragma once

#include "dorv/listener_state.h"

namespace kiv::dorv {

// Removes the ready file (optionally), detaches the listener, writes
// "TERMINATED:" + agent id and ends the process with exit code 0.
[[noreturn]] void end_terminated(ListenerState& state, bool remove_ready);

}  // namespace kiv::dorv
