/*
 * Puts a listener's registry row back when a periodic look finds it missing. The home and the
 * connection set up on opening are reused by the later checks.
 */
#include "dorv/registration_watch.h"

#include "common/home_paths.h"
#include "common/registry.h"
#include "common/trace.h"
#include "platform/process.h"

namespace kiv::dorv {

void RegistrationWatch::open(const Home& home, platform::MonoInstant now) {
  home_ = home;
  kept_ = KeptConnection(registry_path(home), [home] { return open_registry(home); });
  kept_.reopen();
  next_check_ = now + kCheckInterval;
}

void RegistrationWatch::keep_registered(const ListenerSocket& listener, platform::MonoInstant now) {
  if (listener.withdrawn || !listener.socket.valid()) return;
  if (next_check_ && now < *next_check_) return;
  // Set before the work, so a failed attempt also waits out the interval.
  next_check_ = now + kCheckInterval;
  if (!kept_.current() && !kept_.reopen()) return;  // no registry to write to now
  auto address = platform::local_address(listener.socket);
  if (!address) return;
  auto named = is_registered(*kept_.get(), listener.agent_id, *address, platform::current_pid());
  // A failed look-up is not taken as a missing row; only a definite no registers again.
  if (!named || *named) return;
  if (register_agent(listener.agent_id, *address, home_))
    print_trace("[POLL-DEBUG] registered " + listener.agent_id + " again");
}

}  // namespace kiv::dorv
