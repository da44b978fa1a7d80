#include "dorv/cli_commands.h"

#include <filesystem>
#include <system_error>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/trace.h"
#include "dorv/new_alarm.h"
#include "dorv/poll.h"
#include "platform/console.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { (void)platform::write_stderr(line + "\n"); }

}  // namespace

int run_poll(const PollArgs& a) {
  run_listener(a.agent_id, a.mode, a.force, a.live, a.psyche, a.poll_interval, a.session_id,
               a.pulse_after_secs, a.exit_after_drain);
  return 0;  // exit_after_drain ended the listener by returning
}

int run_send(const SendArgs& a) {
  switch (deliver_message_reporting(a.recipient_id, a.sender_id, a.body)) {
    case DeliveryOutcome::sent:
      say("sent to " + a.recipient_id + "'s listener");
      return 0;
    case DeliveryOutcome::queued:
      say("queued in " + a.recipient_id + "'s spool");
      return 0;
    case DeliveryOutcome::refused:
      say("dorv: refused: an agent id is not valid");
      return 64;
    case DeliveryOutcome::lost:
      break;
  }
  say("dorv: the message to " + a.recipient_id + " was lost: even its spool write failed");
  return 1;
}

int run_alarm(const AlarmArgs& a) {
  int64_t epoch = 0;
  if (a.at_epoch) {
    epoch = *a.at_epoch;
  } else if (__builtin_add_overflow(now_secs(), *a.in_secs, &epoch)) {
    say("dorv: --in is too large");
    return 64;
  }
  if (auto stored = schedule_alarm(a.agent_id, epoch, a.message); !stored) {
    say("dorv: the alarm for " + a.agent_id + " was not set: " + stored.error().message);
    return stored.error().kind == ErrorKind::invalid_argument ? 64 : 1;
  }
  auto stamp = local_stamp(epoch);
  say("alarm set for " + a.agent_id + " at " + std::to_string(epoch) +
      (stamp ? " (" + *stamp + ")" : std::string()));
  return 0;
}

int run_stop(const std::string& agent_id) {
  auto perch = perch_dir(agent_id);
  std::error_code ec;
  if (!fs::is_directory(perch, ec)) {
    say("dorv: " + agent_id + " has no perch: no listener ever ran for it");
    return 1;
  }
  if (auto written = write_whole_file(perch / ".stop", ""); !written) {
    say("dorv: cannot write " + agent_id + "'s stop marker: " + written.error().message);
    return 1;
  }
  say("asked " + agent_id + "'s listener to stop");
  return 0;
}

int run_agents() {
  auto rows = list_agents(dorvery_dir());
  if (!rows) {
    say("dorv: cannot read the registry: " + rows.error().message);
    return 1;
  }
  std::string out;
  for (const auto& row : *rows) {
    bool alive = row.pid && process_alive(*row.pid);
    out += row.id + " " + row.address + " pid=" + (row.pid ? std::to_string(*row.pid) : "?") +
           " started=\"" + row.started + "\" " + (alive ? "alive" : "dead") + "\n";
  }
  (void)platform::write_stdout(out);
  return 0;
}

}  // namespace kiv::dorv
