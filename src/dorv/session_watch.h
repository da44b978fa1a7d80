// The session a listener serves: the Claude Code process it was started for
// (info.json's parent_pid, the nearest "claude" ancestor or else the direct
// parent), watched once per turn, so that a listener whose session is gone
// ends instead of taking messages nobody will read.
//
// Runs on the listener's thread; the watch is part of its state
// (ListenerState::session).
#pragma once

#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// Whether the watched session's process has ended.
bool session_gone(ListenerState& state);
// A turn step: ends the listener (EndReason::session_ended) once the
// session's process is gone.
StepResult session_watch_step(ListenerState& state);

}  // namespace kiv::dorv
