// The poll loop: one turn after another until the listener ends.
#include "dorv/poll.h"

#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "common/file_util.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/trace.h"
#include "dorv/alarm_drain.h"
#include "dorv/delivery_to_agent.h"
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

StepResult check_pulse_trigger(const ListenerState& state) {
  if (!state.pulse_deadline || platform::mono_now() < *state.pulse_deadline) return kGoOn;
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

std::optional<Message> wait_for_message(ListenerState& state) {
  auto next = state.alarms.next_epoch();
  auto deadline = next_deadline(state.options.poll_interval, next);
  if (trace_enabled())
    print_trace("[POLL-DEBUG] deadline: next_epoch=" +
                (next ? "Some(" + std::to_string(*next) + ")" : std::string("None")) +
                ", now=" + render_instant(platform::mono_now()));
  return receive_message(*state.listener, deadline);
}

void drain_alarms(ListenerState& state) {
  if (trace_enabled())
    print_trace("[POLL-DEBUG] calling drain_due_into_cache with " +
                std::to_string(state.alarms.size()) + " entries");
  state.alarms.drain(state.options.agent_id, state.dorvery, [&state](const Message& notice) {
    return write_alarm_to_agent(state, notice);
  });
}

// One turn: absent to go on, or why the listener ends.
StepResult run_turn(ListenerState& state) {
  state.alarms.reload_if_changed();  // 1
  if (state.working_dir)             // 2
    if (auto end = signoff_step(state)) return end;
  if (auto end = check_pulse_trigger(state)) return end;  // 3
  if (state.spool_deadline)                               // 4
    if (auto end = spool_timeout_step(state)) return end;
  if (auto end = keep_claim(state)) return end;
  if (auto end = check_ends(state)) return end;  // 5 to 7
  if (auto end = session_watch_step(state)) return end;
  if (auto end = handoff_check(state)) return end;  // 8
  if (auto message = wait_for_message(state))       // 9
    if (auto end = handle_live_message(state, *message)) return end;
  drain_alarms(state);                                               // 10
  state.registration.keep_registered(*state.listener);               // 10
  if (is_idle_ready(state.markers)) return pending_delivery(state);  // 11
  return kGoOn;
}

}  // namespace

MonoInstant next_deadline(std::chrono::milliseconds poll, std::optional<int64_t> next_epoch) {
  auto now = platform::mono_now();
  auto base = saturating_add(now, poll);
  if (!next_epoch) return base;
  int64_t seconds = 0;
  if (__builtin_sub_overflow(*next_epoch, now_secs(), &seconds)) return base;
  if (seconds < 0) seconds = 0;
  // Farther than the poll interval: the base comes first (and a distance too
  // large for the clock never has to be added).
  if (seconds >= poll.count() / 1000 + 1) return base;
  auto alarm = saturating_add(now, std::chrono::seconds(seconds));
  return alarm < base ? alarm : base;
}

int run_listener(const ListenerOptions& options) {
  // The trace switch is read once: the turns read no environment.
  const TraceSwitchHeld trace_switch;
  ListenerState state;
  StepResult end = start_listener(options, state);
  // Start-up allocated and freed much (paths, JSON, SQLite's schema work)
  // that the idle loop never needs again.
  platform::release_free_memory();
  while (!end) end = run_turn(state);
  return finish_listener(state, *end);
}

}  // namespace kiv::dorv
