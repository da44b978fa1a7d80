// Listener start-up, the steps run_listener takes before its first turn, in
// the order ARCHITECTURE.md numbers them: the perch's paths, its claim, the
// perch prepared, info.json, the project history, the interrupt hook, the
// status file, the hand-over of queued messages, the socket, the idle-ready
// marker, the kept connections, the pulse trigger's time, the alarms that fell
// due meanwhile and the working folder.
#include "dorv/startup.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/error.h"
#include "common/agent_id.h"
#include "common/claude_ancestor.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/info_json.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/perch_lock.h"
#include "common/project_history.h"
#include "common/registry.h"
#include "common/sender.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/version.h"
#include "common/wall_clock.h"
#include "dorv/delivery_to_agent.h"
#include "dorv/event_print.h"
#include "dorv/gate_step.h"
#include "dorv/listener_end.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

// The listener that holds the perch: info.json names it, unless it marked
// the agent busy, when its registry row still does.
ListenerEnd end_duplicate(const ListenerState& state, std::string_view why) {
  auto pid = read_info_pid(state.perch);
  if (!pid) pid = lookup_pid(state.options.agent_id, state.options.home);
  return ListenerEnd{EndReason::duplicate, "DUPLICATE:" + state.options.agent_id +
                                               " already has an active listener (pid " +
                                               (pid ? std::to_string(*pid) : std::string("?")) +
                                               ")" + std::string(why)};
}

// No lock, no listener: without it nothing keeps a second listener out (a
// pid read from info.json decides nothing at the instant two start).
ListenerEnd end_unclaimed(const ListenerState& state, const Error& cause) {
  return ListenerEnd{EndReason::claim_failed, "UNCLAIMED:" + state.options.agent_id +
                                                  " cannot lock its perch, so no listener "
                                                  "serves it: " +
                                                  cause.message};
}

// How long a start waits for the perch's lock: a look by "dorv stop" holds it
// for an instant, which must not end a listener as a duplicate.
constexpr std::chrono::milliseconds kClaimWait{1000};
// How long --force waits for the listener it asked to stop to let go: that
// listener looks at its stop marker once per turn.
constexpr std::chrono::milliseconds kTakeOverWait{10000};

// --force beside a live listener: asks it to stop and waits for its lock.
// When it does not let go in time the request is withdrawn and this start
// ends as a duplicate: two listeners never serve one agent.
StepResult take_over(ListenerState& state) {
  if (auto asked = request_stop(state.perch); !asked)
    return end_duplicate(state, ", which cannot be asked to stop: " + asked.error().message);
  if (auto lock = claim_perch(state.perch, kTakeOverWait)) {
    state.perch_lock.emplace(std::move(*lock));
    return kGoOn;
  }
  clear_stop(state.perch);
  return end_duplicate(
      state, ", which did not stop within " + std::to_string(kTakeOverWait.count() / 1000) + " s");
}

// One listener per agent: the one that holds the perch's lock. The loser ends
// as a duplicate; a stop marker found by the winner was meant for an earlier
// listener and is removed.
StepResult claim_perch_or_end(ListenerState& state) {
  (void)platform::create_private_directories(state.perch);
  auto lock = claim_perch(state.perch, kClaimWait);
  StepResult end;
  if (lock) {
    state.perch_lock.emplace(std::move(*lock));
  } else if (lock.error().kind == ErrorKind::timed_out) {
    end = state.options.force ? take_over(state) : end_duplicate(state, "");
  } else {
    end = end_unclaimed(state, lock.error());
  }
  if (!end) clear_stop(state.perch);
  return end;
}

void prepare_perch(const ListenerState& state) {
  if (auto made = platform::create_private_directories(inbox_dir(state.perch)); !made)
    stop("Failed to create perch/inbox", made.error().message);
  remove_quietly(state.ready);
  purge_inbox(state.perch);
  if (auto written = write_whole_file(state.ready, ""); !written)
    stop("Failed to create ready file", written.error().message);
  print_notice(kIconCheck,
               "READY:" + state.options.agent_id + " (" + std::string(version_text()) + ")");
}

std::string choose_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto from_env = platform::get_env("DORV_SESSION_ID")) return *from_env;
  return new_session_id();
}

PerchState choose_state(const ListenerOptions& options, const fs::path& info) {
  if (options.psyche) return PerchState::psyche;
  if (options.live) return PerchState::live;
  if (auto text = read_whole_file(info)) {
    auto previous = parse_info(*text);
    if (previous && previous->state == PerchState::live) return PerchState::live;
  }
  return PerchState::listener;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

void write_info(const ListenerOptions& options, const ListenerState& state) {
  auto perch_state = choose_state(options, state.info);
  std::optional<std::string> cwd;
  if (perch_state == PerchState::live)
    if (auto dir = current_dir()) cwd = normalize_path(*dir);
  auto record =
      new_info(state.options.agent_id, state.options.mode, state.own_pid,
               choose_session_id(options.session_id), perch_state, find_claude_ancestor(), cwd);
  std::string text;
  try {
    text = serialize_info(record);
  } catch (const std::exception& e) {
    stop("Failed to serialize info.json", e.what());
  }
  if (auto written = write_whole_file(state.info, text); !written)
    stop("Failed to write info.json", written.error().message);
}

void install_interrupt(const ListenerState& state) {
  auto flag = state.terminated;
  platform::install_interrupt_handler([flag] { flag->store(true); });
}

void write_status(const ListenerState& state) {
  (void)write_whole_file(status_path(state.perch), "STATUS:" + state.options.agent_id +
                                                       " pid=" + std::to_string(state.own_pid) +
                                                       " mode=" + state.options.mode);
}

std::string senders_text(const std::vector<TimedMessage>& messages) {
  std::set<std::string> senders;  // ordered by bytes
  for (const auto& m : messages)
    if (!m.from_id.empty()) senders.insert(m.from_id);
  if (senders.empty()) return "anonymous";
  std::string text;
  for (const auto& s : senders) text += (text.empty() ? "" : ", ") + s;
  return text;
}

StepResult hand_over_spool_at_startup(ListenerState& state) {
  auto taken = take_messages_with_times(state.options.agent_id, state.options.home);
  if (!taken || taken->empty()) return kGoOn;
  mark_busy(state.info);
  clear_idle_ready(state.perch);
  if (taken->size() > 1)
    print_notice(kIconCheck, "DRAIN:" + std::to_string(taken->size()) +
                                 " queued messages (senders: " + senders_text(*taken) + ")");
  // The hand-over passes the delivery limits as every delivery does.
  const auto rows = gate_handed_over(state, *taken, unix_time_secs());
  if (auto end = write_handed_over(state, rows)) return end;
  if (state.options.exit_after_first_batch) return ListenerEnd{EndReason::first_batch_delivered};
  return kGoOn;
}

StepResult bind_socket(ListenerState& state) {
  auto bound = bind_listener_socket(state.options.agent_id, state.options.poll_interval,
                                    state.options.home, state.info);
  if (!bound) return ListenerEnd{EndReason::bind_failed, bound.error()};
  state.socket.emplace(std::move(*bound));
  return kGoOn;
}

// The alarms that fell due while nobody listened fire now; those whose
// removal cannot be written yet are owed, so the loop removes them later and
// never fires them again.
void scan_alarms_at_startup(ListenerState& state) {
  make_pulse_dir(state.options.home);
  state.alarms = AlarmCache(pulse_file_path(state.options.home, state.options.agent_id));
  state.alarms.load();
  state.alarms.drain(state.options.agent_id, state.options.home);
}

}  // namespace

StepResult keep_claim(ListenerState& state) {
  if (!state.perch_lock || state.perch_lock->still_at_its_path()) return kGoOn;
  auto lock = claim_perch(state.perch, std::chrono::milliseconds(0));
  if (lock) {
    state.perch_lock.emplace(std::move(*lock));
    return kGoOn;
  }
  if (lock.error().kind == ErrorKind::timed_out) return end_duplicate(state, "");
  return kGoOn;  // no perch at its path: the missing ready file ends the listener
}

StepResult start_listener(const ListenerOptions& options, ListenerState& state) {
  if (auto valid = check_agent_id(options.agent_id); !valid)
    stop("Refused to start a listener", valid.error().message);
  // An empty home would put the perches below the current folder.
  if (options.home.dir.empty()) stop("Refused to start a listener", "no home was resolved");

  state.options = options;
  const std::string& id = options.agent_id;
  make_dorvery_dir(options.home);  // step 1
  state.perch = perch_dir(state.options.home, id);
  state.markers = PerchMarkers(state.perch);
  state.ready = ready_path(state.perch);
  state.info = info_path(state.perch);
  state.own_pid = platform::current_pid();

  if (auto end = claim_perch_or_end(state)) return end;                   // step 2
  if (!entry_exists(state.ready) || options.force) prepare_perch(state);  // step 3
  write_info(options, state);                                             // step 4
  update_project_history(state.info, project_names());                    // step 5
  install_interrupt(state);                                               // step 6
  write_status(state);                                                    // step 7
  open_gate(state, unix_time_secs());
  if (auto end = hand_over_spool_at_startup(state)) return end;  // step 8
  const platform::MonoInstant now = platform::mono_now();
  // The kept registry connection (step 11) is opened before the
  // registration, so that the registration's own connection is not the last
  // one to close: that one would checkpoint the log and flush the files to
  // disk, for rows that protect nothing across a crash of the machine.
  state.registration.open(state.options.home, now);
  if (auto end = bind_socket(state)) return end;                                     // step 9
  set_idle_ready(state.markers);                                                     // step 10
  if (options.spool_keepalive) state.spool_watch.open(id, state.options.home, now);  // step 11
  if (options.pulse_after)                                                           // step 12
    state.pulse_trigger_at =
        now + std::min<std::chrono::seconds>(*options.pulse_after, kLongestPulseAfter);
  scan_alarms_at_startup(state);      // step 13
  state.working_dir = current_dir();  // step 14
  return kGoOn;
}

}  // namespace kiv::dorv
