#include "dorv/sites_handover.h"

#include <chrono>

#include "bridge/bridge_autostart.h"
#include "bridge/nats_client.h"
#include "bridge/site_config.h"
#include "dorv/cli_output.h"
#include "dorv/exit_status.h"
#include "platform/child_process.h"
#include "platform/run_in_place.h"
#include "platform/spawn.h"

namespace kiv::dorv {

namespace {

// What a POSIX child ends with when the loader refuses it (a missing libnats)
// or it cannot be run; no dorv command ends so.
constexpr int kCannotRun = 127;

int unavailable(const std::string& why) {
  say("dorv: reaching other sites needs dorv-sites beside dorv and Debian's libnats3.4 "
      "(apt-get install libnats3.4): " +
      why + "; nothing was done");
  return exit_code(ExitStatus::unavailable);
}

// Whether dorv-sites starts here at all: the loader refuses it before main
// when libnats is missing, and a program run in place could no longer say so.
bool starts(const std::filesystem::path& program) {
  platform::ChildOptions options;
  options.exe = program;
  options.args = {"--version"};
  auto child = platform::ChildProcess::start(options);
  if (!child) return false;
  auto code = child->wait(std::chrono::seconds(5));
  if (!code) child->kill();
  return code && *code == 0;
}

}  // namespace

bool broker_configured(const Home& home) {
  auto config = bridge::load_site_config(home);
  return !config || config->has_value();
}

std::optional<int> hand_to_sites(const std::vector<std::string>& args, Handover how) {
  if (bridge::NatsLink::available()) return std::nullopt;
  auto program = bridge::sites_program_beside();
  if (!program) return unavailable("there is no dorv-sites beside this dorv");
  if (how == Handover::in_place) {
    if (!starts(*program)) return unavailable("dorv-sites does not start here");
    auto code = platform::run_in_place(*program, args);
    if (!code) return unavailable("dorv-sites cannot start: " + code.error());
    return *code;
  }
  auto code = platform::spawn_and_wait(*program, args, {});
  if (!code) return unavailable("dorv-sites cannot start: " + code.error());
  if (*code == kCannotRun) return unavailable("dorv-sites does not start here");
  return *code;
}

}  // namespace kiv::dorv
