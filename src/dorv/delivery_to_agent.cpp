// Handing messages to the agent: the live message with its backlog, the
// spool timeout, and the pending delivery while the agent is idle-ready.
#include "dorv/delivery_to_agent.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/spool_counts.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/event_print.h"
#include "dorv/gate_step.h"
#include "dorv/session_watch.h"
#include "dorv/time_text.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv::dorv {

namespace {

// Why the listener is asked to end while a write to the agent waits for its
// reader: an interrupt or stop marker, a removed ready file, a session that
// is gone. Asked every slice of a blocked write, so only cheap looks.
StepResult asked_to_end(ListenerState& state) {
  if (state.terminated->load()) return ListenerEnd{EndReason::terminated};
  if (stop_requested(state.markers)) return ListenerEnd{EndReason::terminated};
  if (!entry_exists(state.ready)) return ListenerEnd{EndReason::ready_removed};
  if (session_gone(state)) return session_watch_step(state);
  return kGoOn;
}

// The end after a write that did not go out whole: the reason the write was
// given up for, else the closed or failing standard output.
ListenerEnd end_after_failed_write(ListenerState& state, const Error& error) {
  if (error.kind == ErrorKind::timed_out)
    if (auto end = asked_to_end(state)) {
      clear_stop(state.perch);
      return *end;
    }
  return ListenerEnd{EndReason::output_closed,
                     "Failed to write to standard output: " + error.message};
}

// Nothing is written for a session that is gone: its pipe may live on in
// another process that inherited it, where a block would be taken and never
// read. Such a write fails as one given up, and the listener ends with the
// session, keeping what it holds.
[[nodiscard]] Result<> write_to_agent(ListenerState& state, const Message& shown) {
  if (session_gone(state)) return fail(Error::timed_out("the session is gone"));
  return write_event(state.options.agent_id, shown,
                     [&state] { return asked_to_end(state).has_value(); });
}

std::string sender_text(const Message& message) {
  return message.from_id.empty() ? std::string("an anonymous sender") : message.from_id;
}

// Rows taken from the spool that never reached the agent go back as
// pending, for this listener's next turn or the next listener.
void put_back(ListenerState& state, const std::vector<Message>& rows) {
  if (rows.empty()) return;
  state.spool_watch.forget();
  if (auto stored = put_back_messages(state.options.agent_id, rows, state.options.home); !stored)
    print_warning("Failed to put " + std::to_string(rows.size()) +
                  " undelivered messages back in the spool: " + stored.error().message);
}

// Whether the live message's sender reset its connection: it waited for the
// close longer than it may (a slow reader held the backlog) and spooled the
// message, which must then not be written as well.
bool sender_gave_up(const ListenerState& state) {
  return state.socket && state.socket->unsettled && platform::was_reset(*state.socket->unsettled);
}

// Stores a live message that could not be written, unless its sender has
// spooled it already; true when it is kept either way.
bool keep_unwritten(const ListenerState& state, const Message& live) {
  if (sender_gave_up(state)) return true;
  return spool_message(state.options.agent_id, live.from_id, live.body, state.options.home)
      .has_value();
}

// Writes the rows, as the spool holds them, and then `live`, as it arrived,
// to the agent. Spooled rows are shown by the payload rule (read_spooled), so
// a message shows alike whether it came over the socket or through the spool.
// When a block cannot be written whole, it and everything after it go back to
// the spool as pending and the listener ends. `live_kept` tells whether the
// live message was written or stored.
StepResult write_all(ListenerState& state, const std::vector<Message>& rows, const Message* live,
                     bool& live_kept, Message (*shown)(const Message&) = read_spooled) {
  live_kept = false;
  const int64_t now = unix_time_secs();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Message row = shown(rows[i]);
    auto written = write_to_agent(state, row);
    if (written) {
      if (!is_peer_loop_notice(row)) state.history.record(row, now);
      continue;
    }
    put_back(state, {rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end()});
    if (live) live_kept = keep_unwritten(state, *live);
    return end_after_failed_write(state, written.error());
  }
  if (!live) return kGoOn;
  // A sender that gave up waiting has spooled the message itself.
  if (sender_gave_up(state)) {
    live_kept = true;
    return kGoOn;
  }
  auto written = write_to_agent(state, *live);
  if (written) {
    if (!is_peer_loop_notice(*live)) state.history.record(*live, now);
    live_kept = true;
    return kGoOn;
  }
  live_kept = keep_unwritten(state, *live);
  return end_after_failed_write(state, written.error());
}

// Hands a batch taken from the spool to the agent: busy while the events are
// written, idle again after them (or the end, for exit_after_first_batch).
// Unless `gated` is false (a release), the rows pass the delivery limits
// first, and what they hold stays in the spool.
StepResult deliver_batch(ListenerState& state, const std::vector<Message>& taken,
                         bool gated = true) {
  const auto rows = gated ? gate_rows(state, taken, read_spooled, unix_time_secs()) : taken;
  if (rows.empty()) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  clear_idle_ready(state.perch);
  bool unused = false;
  if (auto end = write_all(state, rows, nullptr, unused)) return end;
  if (state.options.exit_after_first_batch) return ListenerEnd{EndReason::first_batch_delivered};
  state.spool_deadline.reset();
  set_idle_ready(state.perch);
  return kGoOn;
}

// The backlog of a live message: every undelivered row, deferred ones too,
// or nothing without a take when the spool held none at this version
// (spool_watch.h). An error reads as an empty backlog.
// While the delivery limits are on, the rows they hold are left to a
// release.
using Backlog = decltype(take_all_messages({}, {}))::value_type;

Result<Backlog> take_every_unheld(const ListenerState& state) {
  return state.gate.enabled() ? take_unheld_messages(state.options.agent_id, state.options.home)
                              : take_all_messages(state.options.agent_id, state.options.home);
}

Backlog take_backlog(ListenerState& state, const Now& now) {
  if (!state.spool_watch.may_hold(SpoolRows::undelivered, now.mono)) return {};
  auto backlog = take_every_unheld(state);
  if (backlog && backlog->empty())
    state.spool_watch.remember_empty(SpoolRows::undelivered, now.wall_secs);
  else
    state.spool_watch.forget();
  return backlog ? std::move(*backlog) : Backlog{};
}

// Ends the live message's connection: in order once the message was kept,
// else with a reset, so that its sender spools it or reports it lost rather
// than "sent", and says so.
void settle_live(ListenerState& state, const Message& message, bool kept,
                 const std::string& failure) {
  if (state.socket) settle_message(*state.socket, kept);
  if (kept) return;
  print_warning("A message from " + sender_text(message) + " could not be " + failure +
                "; its connection was reset, so that its sender keeps it");
}

// Live messages whose frames wait on the socket already when one has been
// written join its batch: the agent is marked busy and idle again once for
// all of them. At most this many in one batch, so that a stream of senders
// never holds the turn's other steps back for long.
constexpr int kLiveBatch = 32;

// Writes the messages that are complete on the socket now, without waiting,
// each settled as it is written or kept (held by the delivery limits, too);
// the end when a write failed.
StepResult write_waiting_live(ListenerState& state, int64_t now) {
  for (int i = 1; i < kLiveBatch && !state.terminated->load(); ++i) {
    auto next = receive_message(*state.socket, platform::mono_now());
    if (!next) return kGoOn;
    if (!pass_gate(state, *next, *next, now, now)) {
      settle_live(state, *next, true, "");
      continue;
    }
    bool kept = false;
    StepResult end = write_all(state, {}, &*next, kept);
    settle_live(state, *next, kept, "written to the agent or stored");
    if (end) return end;
  }
  return kGoOn;
}

}  // namespace

StepResult handle_live_message(ListenerState& state, const Message& message, const Now& now) {
  if (is_idle_ready(state.markers)) {
    const int64_t wall = now.wall_secs;
    auto backlog = gate_rows(state, take_backlog(state, now), read_spooled, wall);
    const bool held = !pass_gate(state, message, message, wall, wall);
    if (held && backlog.empty()) {
      settle_live(state, message, true, "");
      return kGoOn;
    }
    clear_idle_ready(state.markers);
    bool kept = held;
    StepResult end = write_all(state, backlog, held ? nullptr : &message, kept);
    kept = kept || held;
    settle_live(state, message, kept, "written to the agent or stored");
    if (end) return end;
    if (state.socket && !state.options.exit_after_first_batch)
      if (auto batch_end = write_waiting_live(state, wall)) return batch_end;
    if (state.options.exit_after_first_batch) return ListenerEnd{EndReason::first_batch_delivered};
    set_idle_ready(state.markers);
    return kGoOn;
  }
  auto stored =
      spool_message(state.options.agent_id, message.from_id, message.body, state.options.home);
  settle_live(state, message, stored.has_value(),
              stored ? std::string() : "stored: " + stored.error().message);
  if (!state.spool_deadline) state.spool_deadline = now.mono + state.options.spool_timeout;
  return kGoOn;
}

StepResult spool_timeout_step(ListenerState& state, const Now& now) {
  const Home& home = state.options.home;
  if (is_idle_ready(state.perch)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto count = count_pending_messages(state.options.agent_id, home, now.wall_secs);
  if ((count ? *count : 1) == 0) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  if (now.mono < *state.spool_deadline) return kGoOn;
  print_notice(kIconCheck, "TIMEOUT:" + state.options.agent_id + " (" +
                               duration_text(state.options.spool_timeout.count()) +
                               " spool timeout, delivering)");
  auto list = take_every_unheld(state);
  state.spool_watch.forget();
  if (list) return deliver_batch(state, *list);
  if (state.options.exit_after_first_batch) {
    clear_idle_ready(state.perch);
    return ListenerEnd{EndReason::first_batch_delivered};
  }
  state.spool_deadline.reset();
  return kGoOn;
}

StepResult pending_delivery(ListenerState& state, const Now& now) {
  if (!state.spool_watch.may_hold(SpoolRows::pending, now.mono)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto list = take_pending_messages(state.options.agent_id, state.options.home);
  if (!list) {
    state.spool_watch.forget();
    return kGoOn;
  }
  if (list->empty()) {
    state.spool_watch.remember_empty(SpoolRows::pending, now.wall_secs);
    state.spool_deadline.reset();
    return kGoOn;
  }
  state.spool_watch.forget();
  return deliver_batch(state, *list);
}

StepResult write_handed_over(ListenerState& state, const std::vector<Message>& rows) {
  bool unused = false;
  return write_all(state, rows, nullptr, unused, [](const Message& row) { return row; });
}

StepResult deliver_released(ListenerState& state, const std::vector<Message>& rows) {
  if (rows.empty()) return kGoOn;
  return deliver_batch(state, rows, false);
}

StepResult write_notice(ListenerState& state, const std::string& block) {
  auto written = write_to_agent(state, Message{"", block});
  if (!written) return end_after_failed_write(state, written.error());
  return kGoOn;
}

bool write_alarm_to_agent(ListenerState& state, const Message& notice) {
  if (!is_idle_ready(state.perch)) return false;
  clear_idle_ready(state.perch);
  const bool written = write_to_agent(state, notice).has_value();
  set_idle_ready(state.perch);
  return written;
}

}  // namespace kiv::dorv
