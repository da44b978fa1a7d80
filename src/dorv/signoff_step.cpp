// The sign-off scan of a loop turn.
#include "dorv/turn_steps.h"

namespace kiv::dorv {

void signoff_step(ListenerState&) {}

}  // namespace kiv::dorv
