#include "dorv/sites_handover.h"

#include "bridge/bridge_autostart.h"
#include "bridge/nats_client.h"
#include "bridge/site_config.h"
#include "dorv/cli_output.h"
#include "dorv/exit_status.h"
#include "platform/spawn.h"

namespace kiv::dorv {

namespace {

// What a POSIX child answers when its loader cannot find a shared library
// (libnats) or the file cannot be run; no dorv command ends so.
constexpr int kCannotRun = 127;

int unavailable(const std::string& why) {
  say("dorv: reaching other sites needs dorv-sites beside dorv and Debian's libnats3.4 "
      "(apt-get install libnats3.4): " +
      why + "; nothing was sent");
  return exit_code(ExitStatus::unavailable);
}

}  // namespace

bool broker_configured(const Home& home) {
  auto config = bridge::load_site_config(home);
  return !config || config->has_value();
}

std::optional<int> hand_to_sites(const std::vector<std::string>& args) {
  if (bridge::NatsLink::available()) return std::nullopt;
  auto program = bridge::sites_program_beside();
  if (!program) return unavailable("there is no dorv-sites beside this dorv");
  auto code = platform::spawn_and_wait(*program, args, {});
  if (!code) return unavailable("dorv-sites cannot start: " + code.error());
  if (*code == kCannotRun) return unavailable("dorv-sites could not be run");
  return *code;
}

}  // namespace kiv::dorv
