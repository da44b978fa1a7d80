/*
 * Cleans up and then ends the process from inside a step; the exit comes last because nothing
 * after it runs.
 */
#include "dorv/listener_exit.h"

#include <system_error>

#include "common/file_util.h"
#include "common/trace.h"
#include "platform/process.h"

namespace kiv::dorv {

void end_terminated(ListenerState& state, bool remove_ready) {
  if (remove_ready) remove_quietly(state.ready);
  if (state.listener) detach_listener(*state.listener);
  print_notice(kIconCross, "TERMINATED:" + state.agent_id);
  platform::exit_process(0);
}

}  // namespace kiv::dorv
