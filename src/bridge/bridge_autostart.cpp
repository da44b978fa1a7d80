#include "bridge/bridge_autostart.h"

#include <string>
#include <system_error>

#include "bridge/bridge_lock.h"
#include "bridge/nats_client.h"
#include "bridge/site_config.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace kiv::bridge {

std::optional<std::filesystem::path> sites_program_beside() {
  auto self = platform::executable_path();
  if (!self) return std::nullopt;
  auto path = self->parent_path() / (std::string(kSitesProgram) + platform::executable_suffix());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

void start_site_bridge_if_configured(const Home& home) {
  auto config = load_site_config(home);
  // A malformed configuration is reported by the commands that need it.
  if (!config || !*config) return;
  if (auto runs = bridge_runs(home); !runs || *runs) return;
  auto exe = platform::executable_path();
  // A listener hosted by another program (a test, the scenarios) starts no
  // copy of that program.
  if (!exe || !exe->stem().string().starts_with("dorv")) return;
  if (!NatsLink::available()) {
    // Without dorv-sites this dorv cannot bridge; "dorv bridge --status"
    // and every remote send say so.
    auto sites = sites_program_beside();
    if (!sites) return;
    exe = *sites;
  }
  // "--detach" returns at once, so no child of the listener outlives it
  // unreaped.
  (void)platform::spawn_and_wait(*exe, {"bridge", "--detach"}, {});
}

}  // namespace kiv::bridge
