#include "bridge/bridge_autostart.h"

#include "bridge/bridge_lock.h"
#include "bridge/nats_client.h"
#include "bridge/site_config.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace kiv::bridge {

void start_site_bridge_if_configured(const Home& home) {
  auto config = load_site_config(home);
  // A malformed configuration is reported by the commands that need it.
  if (!config || !*config || !NatsLink::available()) return;
  if (auto runs = bridge_runs(home); !runs || *runs) return;
  auto exe = platform::executable_path();
  // A listener hosted by another program (a test, the scenarios) starts no
  // copy of that program.
  if (!exe || !exe->stem().string().starts_with("dorv")) return;
  // "--detach" returns at once, so no child of the listener outlives it
  // unreaped.
  (void)platform::spawn_and_wait(*exe, {"bridge", "--detach"}, {});
}

}  // namespace kiv::bridge
