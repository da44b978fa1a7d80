#include "dorv/startup.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/perch_lock.h"
#include "common/project_history.h"
#include "common/registry.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "dorv/events.h"
#include "dorv/listener_exit.h"
#include "dorv/new_alarm.h"
#include "dorv/poll.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionText = "kiv v" KIV_VERSION;

// The listener that holds the perch: info.json names it, unless it marked
// the agent busy, when its registry row still does.
[[noreturn]] void end_duplicate(const ListenerState& state, std::string_view why) {
  auto pid = read_info_pid(state.perch);
  if (!pid) pid = lookup_pid(state.agent_id, state.dorvery);
  print_warning("DUPLICATE:" + state.agent_id + " already has an active listener (pid " +
                (pid ? std::to_string(*pid) : std::string("?")) + ")" + std::string(why));
  platform::exit_process(1);
}

// Where the perch's lock cannot be taken at all, info.json's pid decides.
void refuse_duplicate_by_pid(const ListenerState& state) {
  if (!entry_exists(state.info) || platform::get_env("DORV_HANDOFF_CHILD")) return;
  auto pid = read_info_pid(state.perch);
  if (pid && *pid != state.own_pid && process_alive(*pid)) end_duplicate(state, "");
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
platform::FileLock take_over(const ListenerState& state) {
  if (auto asked = request_stop(state.agent_id, state.dorvery); !asked)
    end_duplicate(state, ", which cannot be asked to stop: " + asked.error().message);
  if (auto lock = claim_perch(state.perch, kTakeOverWait)) return std::move(*lock);
  clear_stop(state.agent_id, state.dorvery);
  end_duplicate(
      state, ", which did not stop within " + std::to_string(kTakeOverWait.count() / 1000) + " s");
}

// One listener per agent: the one that holds the perch's lock. The loser ends
// as a duplicate; a stop marker found by the winner was meant for an earlier
// listener and is removed.
void claim_perch_or_end(ListenerState& state, bool force) {
  (void)platform::create_private_directories(state.perch);
  auto lock = claim_perch(state.perch, kClaimWait);
  if (lock) {
    state.perch_lock.emplace(std::move(*lock));
  } else if (lock.error().kind == ErrorKind::timed_out) {
    if (!force) end_duplicate(state, "");
    state.perch_lock.emplace(take_over(state));
  } else if (!force) {
    refuse_duplicate_by_pid(state);
  }
  clear_stop(state.agent_id, state.dorvery);
}

void prepare_perch(const ListenerState& state) {
  if (auto made = platform::create_private_directories(state.perch / "inbox"); !made)
    stop("Failed to create perch/inbox", made.error().message);
  remove_quietly(state.ready);
  purge_inbox(state.perch);
  if (auto written = write_whole_file(state.ready, ""); !written)
    stop("Failed to create ready file", written.error().message);
  print_notice(kIconCheck, "READY:" + state.agent_id + " (" + std::string(kVersionText) + ")");
}

std::string choose_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto from_env = platform::get_env("DORV_SESSION_ID")) return *from_env;
  return new_session_id();
}

PerchState choose_state(const StartupOptions& options, const fs::path& info) {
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

void write_info(const StartupOptions& options, const ListenerState& state) {
  auto perch_state = choose_state(options, state.info);
  std::optional<std::string> cwd;
  if (perch_state == PerchState::live)
    if (auto dir = current_dir()) cwd = normalize_path(*dir);
  auto record = new_info(state.agent_id, state.mode, state.own_pid,
                         choose_session_id(options.session_id), perch_state,
                         find_claude_ancestor(), cwd);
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
  (void)write_whole_file(state.perch / "status", "STATUS:" + state.agent_id +
                                          " pid=" + std::to_string(state.own_pid) +
                                          " mode=" + state.mode);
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

void drain_spool_at_startup(const ListenerState& state) {
  auto taken = take_messages_with_times(state.agent_id, state.dorvery);
  if (!taken || taken->empty()) return;
  mark_busy(state.info);
  clear_idle_ready(state.agent_id);
  if (taken->size() > 1)
    print_notice(kIconCheck, "DRAIN:" + std::to_string(taken->size()) +
                                 " queued messages (senders: " + senders_text(*taken) + ")");
  for (const auto& m : *taken) print_event(state.agent_id, m.from_id, m.body);
  if (state.exit_after_drain) platform::exit_process(0);
}

void bind_socket(ListenerState& state) {
  auto bound = bind_listener(state.agent_id, state.poll_interval);
  if (!bound) {
    print_warning("Failed to bind: " + bound.error());
    platform::exit_process(1);
  }
  state.listener.emplace(std::move(*bound));
}

void scan_alarms_at_startup(ListenerState& state) {
  state.pulse_file = pulse_file_for(state.agent_id);
  auto snapshot = load_pulse_file(state.pulse_file);
  auto outcome = drain_due(snapshot.entries, state.agent_id);
  Result<std::optional<PulseFileSnapshot>> merged = std::nullopt;
  if (outcome.fired_count > 0) merged = remove_fired_entries(state.pulse_file, outcome.fired);
  // The cache and the time seen belong to the same content: the merged file
  // (which keeps alarms appended since the load), or the file as loaded.
  if (merged && *merged) {
    state.alarm_cache = std::move((*merged)->entries);
    state.last_mtime =
        (*merged)->modified ? (*merged)->modified : modified_time(state.pulse_file);
    state.last_size = (*merged)->size;
    return;
  }
  // Fired alarms that could not be removed yet are owed, so the loop removes
  // them later and never fires them again.
  if (!merged) state.owed_removals = std::move(outcome.fired);
  state.alarm_cache = std::move(outcome.remaining);
  state.last_mtime = snapshot.modified;
  state.last_size = snapshot.size;
}

}  // namespace

ListenerState start_listener(const StartupOptions& options) {
  if (auto valid = check_agent_id(options.agent_id); !valid)
    stop("Refused to start a listener", valid.error().message);

  ListenerState state;
  state.agent_id = options.agent_id;
  state.mode = options.mode;
  state.live = options.live;
  state.psyche = options.psyche;
  state.poll_interval = options.poll_interval;
  state.exit_after_drain = options.exit_after_drain;

  state.dorvery = dorvery_dir();                      // step 1
  state.perch = perch_dir(state.agent_id);
  state.ready = ready_path(state.agent_id);
  state.info = info_path(state.agent_id);
  state.own_pid = platform::current_pid();

  claim_perch_or_end(state, options.force);                // step 2
  if (!entry_exists(state.ready) || options.force) prepare_perch(state);  // step 3
  write_info(options, state);                              // steps 4 to 7
  update_project_history(state.agent_id, project_names()); // step 8
  install_interrupt(state);                                // step 9
  write_status(state);                                     // step 10
  drain_spool_at_startup(state);                           // step 11
  bind_socket(state);                                      // step 12
  set_idle_ready(state.agent_id);                          // step 13
  if (spool_keepalive())
    if (auto kept = open_spool(state.agent_id, state.dorvery)) state.spool_keepalive.emplace(std::move(*kept));
  if (options.pulse_after_secs)                            // step 14
    state.pulse_deadline =
        platform::mono_now() + std::chrono::seconds(std::min<uint64_t>(
                                   *options.pulse_after_secs, 100ull * 365 * 24 * 3600));
  scan_alarms_at_startup(state);                           // step 15
  state.working_dir = current_dir();                       // step 16
  return state;
}

}  // namespace kiv::dorv
