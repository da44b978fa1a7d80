#include "dorv/cli_commands.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/info_json.h"
#include "common/markers.h"
#include "common/perch_lock.h"
#include "common/sender.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/cli_output.h"
#include "dorv/poll.h"
#include "dorv/pulse_file.h"
#include "dorv/time_text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

int run_poll(ListenerOptions options) {
  options.home = resolve_home();
  options.plugin_list = claude_plugin_list();
  return run_listener(options);
}

namespace {

// The alarm's first epoch: --at, now plus --in, or one period from now.
std::optional<int64_t> first_epoch(const AlarmArgs& a, int64_t now) {
  if (a.at_epoch) return *a.at_epoch;
  int64_t epoch = 0;
  if (a.in_secs) {
    if (__builtin_add_overflow(now, *a.in_secs, &epoch)) return std::nullopt;
    return epoch;
  }
  return next_occurrence(now, *a.every, now);
}

}  // namespace

int run_alarm(const AlarmArgs& a) {
  // One reading of the clock: the delay confirmed is the delay asked for,
  // even when storing the alarm takes a second.
  const int64_t now = unix_time_secs();
  auto epoch = first_epoch(a, now);
  if (!epoch) {
    say(a.in_secs ? "dorv: --in is too large" : "dorv: --every is too large");
    return exit_code(ExitStatus::usage);
  }
  const Home home = resolve_home();
  make_pulse_dir(home);
  auto stored = schedule_alarm(home, a.agent_id, *epoch, a.message, a.every);
  if (!stored) {
    say("dorv: the alarm for " + a.agent_id + " was not set: " + stored.error().message);
    return stored.error().kind == ErrorKind::invalid_argument ? exit_code(ExitStatus::usage) : 1;
  }
  if (stored->damaged_kept)
    say("dorv: " + a.agent_id + "'s pulse file was not a list of alarms; it is kept as " +
        platform::path_to_utf8_lossy(*stored->damaged_kept) + " and a new one was started");
  say(alarm_confirmation(a.agent_id, *epoch, now) +
      (a.every ? ", repeating every " + period_text(*a.every) : std::string()));
  return 0;
}

// Whether a listener serves the agent: the perch's lock says so exactly;
// where it cannot be taken, info.json's pid does.
bool listener_serves(const fs::path& perch) {
  if (auto served = perch_is_served(perch)) return *served;
  auto pid = read_info_pid(perch);
  return pid && *pid != platform::current_pid() && process_alive(*pid);
}

// How long "dorv stop" waits for the listener to end: it looks at its stop
// marker once per turn, so this covers a poll interval of several seconds
// and a slow machine.
constexpr std::chrono::milliseconds kStopWait{10000};

// Waits until no listener holds the perch, at most kStopWait: once it has
// let go, a listener started next claims the perch instead of ending as a
// duplicate of the one that is going.
bool wait_until_unserved(const fs::path& perch) {
  const auto deadline = platform::mono_now() + kStopWait;
  for (;;) {
    if (!listener_serves(perch)) return true;
    if (platform::mono_now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int run_stop(const std::string& agent_id) {
  auto perch = perch_dir(resolve_home_and_dorvery(), agent_id);
  std::error_code ec;
  if (!fs::is_directory(perch, ec)) {
    say("dorv: " + agent_id + " has no perch: no listener ever ran for it");
    return 1;
  }
  // A marker left for nobody would end the next listener at once.
  if (!listener_serves(perch)) {
    say("dorv: no listener serves " + agent_id + ": nothing to stop");
    return 1;
  }
  if (auto written = request_stop(perch); !written) {
    say("dorv: cannot write " + agent_id + "'s stop marker: " + written.error().message);
    return 1;
  }
  if (!wait_until_unserved(perch)) {
    say("dorv: asked " + agent_id + "'s listener to stop, but it has not ended within " +
        std::to_string(kStopWait.count() / 1000) +
        " s; it ends at its next look at the stop marker");
    return 1;
  }
  say("asked " + agent_id + "'s listener to stop");
  return 0;
}

}  // namespace kiv::dorv
