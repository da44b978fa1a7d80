// The poll loop: one turn after another until the listener ends.
#include "dorv/poll.h"

#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "common/file_util.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/alarm_drain.h"
#include "dorv/delivery_to_agent.h"
#include "dorv/gate_step.h"
#include "dorv/handoff.h"
#include "dorv/listener_end.h"
#include "dorv/pulse_file.h"
#include "dorv/session_watch.h"
#include "dorv/signoff.h"
#include "dorv/startup.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace fs = std::filesystem;
using platform::MonoInstant;

namespace {

// now + amount, or the clock's maximum when that cannot be represented.
MonoInstant saturating_add(MonoInstant now, std::chrono::milliseconds amount) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(MonoInstant::max() - now);
  return amount >= room ? MonoInstant::max() : now + amount;
}

std::string render_instant(MonoInstant instant) {
  return "Instant(" + std::to_string(instant.time_since_epoch().count()) + ")";
}

StepResult check_pulse_trigger(const ListenerState& state, MonoInstant now) {
  if (!state.pulse_trigger_at || now < *state.pulse_trigger_at) return kGoOn;
  return ListenerEnd{EndReason::pulse_trigger, pacific_stamp()};
}

StepResult check_ends(const ListenerState& state) {
  if (state.terminated->load()) return ListenerEnd{EndReason::terminated};
  if (!entry_exists(state.ready)) return ListenerEnd{EndReason::ready_removed};
  if (stop_requested(state.markers)) {
    clear_stop(state.markers);
    return ListenerEnd{EndReason::terminated};
  }
  return kGoOn;
}

std::optional<Message> wait_for_message(ListenerState& state, const Now& now) {
  auto next = state.alarms.next_epoch();
  auto deadline = next_deadline(state.options.poll_interval, next, now);
  if (trace_enabled())
    print_trace("[POLL-DEBUG] deadline: next_epoch=" +
                (next ? "Some(" + std::to_string(*next) + ")" : std::string("None")) +
                ", now=" + render_instant(now.mono));
  return receive_message(*state.socket, deadline);
}

void drain_alarms(ListenerState& state) {
  if (trace_enabled())
    print_trace("[POLL-DEBUG] calling drain_due_into_cache with " +
                std::to_string(state.alarms.size()) + " entries");
  state.alarms.drain(state.options.agent_id, state.options.home, [&state](const Message& notice) {
    return write_alarm_to_agent(state, notice);
  });
}

// One turn: absent to go on, or why the listener ends. The steps are numbered
// as ARCHITECTURE.md lists them. The turn reads the clocks twice, before its
// steps and after the wait, and hands the readings down.
StepResult run_turn(ListenerState& state) {
  const Now before = read_now();
  state.alarms.reload_if_changed();  // 1
  if (state.working_dir)             // 2
    if (auto end = signoff_step(state, before.mono)) return end;
  if (auto end = check_pulse_trigger(state, before.mono)) return end;  // 3
  if (state.spool_deadline)                                            // 4
    if (auto end = spool_timeout_step(state, before)) return end;
  if (auto end = keep_claim(state)) return end;                  // 5
  if (auto end = check_ends(state)) return end;                  // 6
  if (auto end = session_watch_step(state)) return end;          // 7
  if (auto end = handoff_check(state, before.mono)) return end;  // 8
  auto message = wait_for_message(state, before);                // 9
  const Now after = read_now();
  if (message)
    if (auto end = handle_live_message(state, *message, after)) return end;
  drain_alarms(state);                                            // 10
  state.registration.keep_registered(*state.socket, after.mono);  // 11
  if (!is_idle_ready(state.markers)) return kGoOn;                // 12
  if (auto end = gate_step(state)) return end;
  return pending_delivery(state, after);
}

}  // namespace

MonoInstant next_deadline(std::chrono::milliseconds poll, std::optional<int64_t> next_epoch,
                          const Now& now) {
  auto base = saturating_add(now.mono, poll);
  if (!next_epoch) return base;
  int64_t seconds = 0;
  if (__builtin_sub_overflow(*next_epoch, now.wall_secs, &seconds)) return base;
  if (seconds < 0) seconds = 0;
  // Farther than the poll interval: the base comes first (and a distance too
  // large for the clock never has to be added).
  if (seconds >= poll.count() / 1000 + 1) return base;
  auto alarm = saturating_add(now.mono, std::chrono::seconds(seconds));
  return alarm < base ? alarm : base;
}

int run_listener(const ListenerOptions& options) {
  // The trace switch is read once: the turns read no environment.
  const TraceSwitchHeld trace_switch;
  ListenerState state;
  StepResult end = start_listener(options, state);
  // What was delivered is recorded after it went out, once a second at
  // most (the other side of a pair counts from it, so its count lags by as
  // much), and at the end.
  state.history.flush(unix_time_secs(), true);
  // Start-up allocated and freed much (paths, JSON, SQLite's schema work)
  // that the idle loop never needs again.
  platform::release_free_memory();
  while (!end) {
    end = run_turn(state);
    state.history.flush(unix_time_secs(), end.has_value());
  }
  return finish_listener(state, *end);
}

}  // namespace kiv::dorv
