// The hand-off check of a loop turn.
#include "dorv/turn_steps.h"

namespace kiv::dorv {

void handoff_check(ListenerState&) {}

}  // namespace kiv::dorv
