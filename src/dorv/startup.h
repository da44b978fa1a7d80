// Listener start-up: everything run_listener does before its first turn.
#pragma once

#include "dorv/listener_end.h"
#include "dorv/listener_options.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

// Claims the perch and prepares the loop's state in `state`. The listener
// that holds the perch's lock serves the agent; `force` asks a live holder to
// stop and waits up to 10 s for it. Returns kGoOn when the loop may start;
// ends as a duplicate when another listener holds the lock, as unclaimed
// when the lock cannot be taken at all, on a bind failure, and as
// drained for exit_after_first_batch after a non-empty start-up drain. Makes the
// home's dorvery and pulse folders. Stops on the failures that cannot be
// worked around (an invalid id, no home, the two folders, inbox, ready file,
// info.json).
StepResult start_listener(const ListenerOptions& options, ListenerState& state);

// A turn step: whether the listener still holds its perch. Where the perch
// was moved away under it (and perhaps made anew), it claims the perch now
// at its path, or ends as a duplicate when another listener holds that one.
// One metadata read while nothing changed.
StepResult keep_claim(ListenerState& state);

}  // namespace kiv::dorv
