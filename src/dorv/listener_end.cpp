#include "dorv/listener_end.h"

#include <array>
#include <string>

#include "common/file_util.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/trace.h"
#include "dorv/event_print.h"
#include "dorv/exit_status.h"
#include "platform/console.h"

namespace kiv::dorv {

namespace {

using Action = void (*)(ListenerState&, const ListenerEnd&);

void no_action(ListenerState&, const ListenerEnd&) {}

// Unregisters and marks info.json busy: the agent is no longer served.
void close_and_mark_busy(ListenerState& state, const ListenerEnd&) {
  if (state.socket) withdraw_listener(*state.socket);
}

void detach_keeping_ready(ListenerState& state, const ListenerEnd&) {
  if (state.socket) detach_listener(*state.socket);
}

void detach_removing_ready(ListenerState& state, const ListenerEnd&) {
  remove_quietly(state.ready);
  if (state.socket) detach_listener(*state.socket);
}

void clear_idle_and_close(ListenerState& state, const ListenerEnd& end) {
  clear_idle_ready(state.perch);
  close_and_mark_busy(state, end);
}

// The registry row goes; info.json is left as it is.
void leave_signed_off(ListenerState& state, const ListenerEnd& end) {
  detach_removing_ready(state, end);
  reset_perch(state.perch);
}

// The perch stays exactly as it is, registry row and info.json included, for
// the wrapper that runs this listener: the release is skipped.
void leave_perch_as_it_is(ListenerState& state, const ListenerEnd&) {
  if (state.socket) state.socket->withdrawn = true;
}

void notice_terminated(ListenerState& state, const ListenerEnd&) {
  print_notice(kIconCross, "TERMINATED:" + state.options.agent_id);
}

void notice_pulse_trigger(ListenerState&, const ListenerEnd& end) {
  print_stdout_line("PULSE_TRIGGER (" + end.detail + ")");
}

void notice_signed_off(ListenerState& state, const ListenerEnd&) {
  print_notice(kIconCross, "STOP:" + state.options.agent_id + " (signoff dropped)");
}

void warn_detail(ListenerState&, const ListenerEnd& end) { print_warning(end.detail); }

void warn_bind_failed(ListenerState&, const ListenerEnd& end) {
  print_warning("Failed to bind: " + end.detail);
}

void notice_deferred(ListenerState& state, const ListenerEnd&) {
  print_plain("HANDOFF_DEFER:" + state.options.agent_id);
}

void notice_bubbled(ListenerState& state, const ListenerEnd&) {
  print_plain("HANDOFF_BUBBLE:" + state.options.agent_id);
}

void warn_handoff_failed(ListenerState& state, const ListenerEnd& end) {
  print_warning("HANDOFF_FAILED:" + state.options.agent_id + " " + end.detail);
}

void warn_respawn_race(ListenerState& state, const ListenerEnd&) {
  print_warning("HANDOFF_RESPAWN_RACE:" + state.options.agent_id +
                " handoff_available=None after bubble");
}

// The session's agent is served no more: a sender spools for the next one.
void close_removing_ready(ListenerState& state, const ListenerEnd& end) {
  remove_quietly(state.ready);
  close_and_mark_busy(state, end);
}

void notice_session_ended(ListenerState& state, const ListenerEnd& end) {
  print_notice(kIconCross, "SESSION_ENDED:" + state.options.agent_id + " (Claude Code process " +
                               end.detail + " is gone)");
}

// The line the system's fatal error has always written for a closed output.
void report_fatal(ListenerState&, const ListenerEnd& end) {
  (void)platform::write_stderr("dorv: " + end.detail + "\n");
}

struct EndRow {
  EndReason reason;
  Action first;
  Action second;
  ExitStatus status;
};

// Per reason: what happens first, what second (a notice and a clean-up, in
// the order each end has always had), and the exit code.
constexpr std::array<EndRow, 15> kEnds{{
    {EndReason::first_batch_delivered, close_and_mark_busy, no_action, ExitStatus::success},
    {EndReason::terminated, detach_removing_ready, notice_terminated, ExitStatus::success},
    {EndReason::ready_removed, detach_keeping_ready, notice_terminated, ExitStatus::success},
    {EndReason::pulse_trigger, clear_idle_and_close, notice_pulse_trigger, ExitStatus::success},
    {EndReason::signed_off, notice_signed_off, leave_signed_off, ExitStatus::success},
    {EndReason::duplicate, warn_detail, no_action, ExitStatus::failure},
    {EndReason::bind_failed, warn_bind_failed, no_action, ExitStatus::failure},
    {EndReason::handoff_deferred, notice_deferred, leave_perch_as_it_is,
     ExitStatus::handoff_deferred},
    // The perch was given up before the child ran.
    {EndReason::handoff_bubbled, notice_bubbled, no_action, ExitStatus::handoff_bubbled},
    {EndReason::handoff_not_started, warn_handoff_failed, no_action, ExitStatus::failure},
    {EndReason::handoff_child_ended, no_action, no_action, ExitStatus::success},
    {EndReason::handoff_race, warn_respawn_race, no_action, ExitStatus::handoff_bubbled},
    {EndReason::session_ended, close_removing_ready, notice_session_ended, ExitStatus::success},
    {EndReason::output_closed, close_and_mark_busy, report_fatal, ExitStatus::fatal},
    {EndReason::claim_failed, warn_detail, no_action, ExitStatus::failure},
}};

const EndRow& row_for(EndReason reason) {
  for (const auto& row : kEnds)
    if (row.reason == reason) return row;
  return kEnds.front();  // every reason has its row
}

}  // namespace

int finish_listener(ListenerState& state, const ListenerEnd& end) {
  const EndRow& row = row_for(end.reason);
  row.first(state, end);
  row.second(state, end);
  if (end.reason == EndReason::handoff_child_ended) return end.child_code;
  return exit_code(row.status);
}

}  // namespace kiv::dorv
