// Handing messages to the agent: the live message with its backlog, the
// spool timeout, and the pending delivery while the agent is idle-ready.
#include "dorv/delivery_to_agent.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/trace.h"
#include "dorv/event_print.h"
#include "dorv/session_watch.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv::dorv {

namespace {

void forget_empty_spool_versions(ListenerState& state) {
  state.empty_pending_version.reset();
  state.empty_backlog_version.reset();
}

// Why the listener is asked to end while a write to the agent waits for its
// reader: an interrupt or stop marker, a removed ready file, a session that
// is gone. Asked every slice of a blocked write, so only cheap looks.
StepResult asked_to_end(ListenerState& state) {
  if (state.terminated->load()) return ListenerEnd{EndReason::terminated};
  if (stop_requested(state.perch)) return ListenerEnd{EndReason::terminated};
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

Result<> write_to_agent(ListenerState& state, const Message& shown) {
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
  forget_empty_spool_versions(state);
  if (auto stored = put_back_messages(state.options.agent_id, rows, state.dorvery); !stored)
    print_warning("Failed to put " + std::to_string(rows.size()) +
                  " undelivered messages back in the spool: " + stored.error().message);
}

// Whether the live message's sender reset its connection: it waited for the
// close longer than it may (a slow reader held the backlog) and spooled the
// message, which must then not be written as well.
bool sender_gave_up(const ListenerState& state) {
  return state.listener && state.listener->unsettled &&
         platform::was_reset(*state.listener->unsettled);
}

// Stores a live message that could not be written, unless its sender has
// spooled it already; true when it is kept either way.
bool keep_unwritten(const ListenerState& state, const Message& live) {
  if (sender_gave_up(state)) return true;
  return spool_message(state.options.agent_id, live.from_id, live.body, state.dorvery).has_value();
}

// Writes the rows, as the spool holds them, and then `live`, as it arrived,
// to the agent. Spooled rows are shown by the payload rule (read_spooled), so
// a message shows alike whether it came over the socket or through the spool.
// When a block cannot be written whole, it and everything after it go back to
// the spool as pending and the listener ends. `live_kept` tells whether the
// live message was written or stored.
StepResult write_all(ListenerState& state, const std::vector<Message>& rows, const Message* live,
                     bool& live_kept) {
  live_kept = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto written = write_to_agent(state, read_spooled(rows[i]));
    if (written) continue;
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
    live_kept = true;
    return kGoOn;
  }
  live_kept = keep_unwritten(state, *live);
  return end_after_failed_write(state, written.error());
}

// Hands a batch taken from the spool to the agent: busy while the events are
// written, idle again after them (or the end, for exit_after_drain).
StepResult deliver_batch(ListenerState& state, const std::vector<Message>& rows) {
  clear_idle_ready(state.perch);
  bool unused = false;
  if (auto end = write_all(state, rows, nullptr, unused)) return end;
  if (state.options.exit_after_drain) return ListenerEnd{EndReason::drained};
  state.spool_deadline.reset();
  set_idle_ready(state.perch);
  return kGoOn;
}

// A spool file removed and made anew (by hand: the system never removes
// one) leaves the kept connection on the old file, whose version no longer
// moves. Asked every few seconds, so that rows in a new file wait that long
// at most; the connection then moves to the new file.
constexpr std::chrono::seconds kSpoolFileCheckInterval{3};

// Called before a look's first version only: versions of two connections do
// not compare.
void follow_replaced_spool(ListenerState& state) {
  if (!state.spool_keepalive) return;
  const auto now = platform::mono_now();
  if (state.next_spool_file_check && now < *state.next_spool_file_check) return;
  state.next_spool_file_check = now + kSpoolFileCheckInterval;
  if (!state.spool_keepalive->file_has_moved()) return;
  state.spool_keepalive.reset();
  state.empty_pending_version.reset();
  state.empty_backlog_version.reset();
  if (auto kept = open_spool(state.options.agent_id, state.dorvery))
    state.spool_keepalive.emplace(std::move(*kept));
}

// Knowing without a take that the spool holds nothing. The listener's kept
// connection never writes, so every commit to the spool (a sender's insert,
// a fired alarm's notice, the listener's own takes and purges, a take by
// another process) comes through another connection and moves the kept
// connection's data version. The version is read before a take; when the
// take found nothing and the version reads the same after it, no connection
// committed while the take ran, so the spool held nothing at that version.
// Any later insert moves the version past it and the next look takes again;
// an insert that lands while a take runs moves it too, and the empty answer
// is then not remembered. The pending count, read through a connection of its
// own, must agree: a take that could not read its rows answers empty as well.
std::optional<int64_t> kept_version(ListenerState& state) {
  if (!state.spool_keepalive) return std::nullopt;
  auto version = spool_data_version(*state.spool_keepalive);
  if (!version) return std::nullopt;
  return *version;
}

// Whether the spool stood at `version` when it was last found empty, in the
// sense of `empty_at` (pending rows, or undelivered rows of any kind).
bool known_empty(const std::optional<int64_t>& empty_at, const std::optional<int64_t>& version) {
  return version && empty_at == version;
}

// What the take that began at `before` tells: the version at which the spool
// is known empty, or absent when it may hold messages.
std::optional<int64_t> empty_version_after(ListenerState& state, std::optional<int64_t> before,
                                           bool found_nothing) {
  if (!before || !found_nothing) return std::nullopt;
  if (kept_version(state) != before) return std::nullopt;
  auto pending = count_pending_messages(state.options.agent_id, state.dorvery);
  if (!pending || *pending != 0) return std::nullopt;
  return before;
}

// The backlog of a live message: every undelivered row, deferred ones too,
// or nothing without a take when the spool held none at this version. An
// error reads as an empty backlog.
using Backlog = decltype(take_all_messages({}, {}))::value_type;

Backlog take_backlog(ListenerState& state) {
  follow_replaced_spool(state);
  auto before = kept_version(state);
  if (known_empty(state.empty_backlog_version, before)) return {};
  auto backlog = take_all_messages(state.options.agent_id, state.dorvery);
  auto empty_at = empty_version_after(state, before, backlog && backlog->empty());
  // No undelivered row at all means no pending one either.
  state.empty_backlog_version = empty_at;
  state.empty_pending_version = empty_at;
  return backlog ? std::move(*backlog) : Backlog{};
}

// Ends the live message's connection: in order once the message was kept,
// else with a reset, so that its sender spools it or reports it lost rather
// than "sent", and says so.
void settle_live(ListenerState& state, const Message& message, bool kept,
                 const std::string& failure) {
  if (state.listener) settle_message(*state.listener, kept);
  if (kept) return;
  print_warning("A message from " + sender_text(message) + " could not be " + failure +
                "; its connection was reset, so that its sender keeps it");
}

}  // namespace

StepResult handle_live_message(ListenerState& state, const Message& message) {
  if (is_idle_ready(state.perch)) {
    auto backlog = take_backlog(state);
    clear_idle_ready(state.perch);
    bool kept = false;
    StepResult end = write_all(state, backlog, &message, kept);
    settle_live(state, message, kept, "written to the agent or stored");
    if (end) return end;
    if (state.options.exit_after_drain) return ListenerEnd{EndReason::drained};
    set_idle_ready(state.perch);
    return kGoOn;
  }
  auto stored = spool_message(state.options.agent_id, message.from_id, message.body, state.dorvery);
  settle_live(state, message, stored.has_value(),
              stored ? std::string() : "stored: " + stored.error().message);
  if (!state.spool_deadline)
    state.spool_deadline = platform::mono_now() + state.options.spool_timeout;
  return kGoOn;
}

StepResult spool_timeout_step(ListenerState& state) {
  const auto& dorvery = state.dorvery;
  if (is_idle_ready(state.perch)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto count = count_pending_messages(state.options.agent_id, dorvery);
  if ((count ? *count : 1) == 0) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  if (platform::mono_now() < *state.spool_deadline) return kGoOn;
  print_notice(kIconCheck, "TIMEOUT:" + state.options.agent_id + " (5m spool timeout, delivering)");
  auto list = take_all_messages(state.options.agent_id, dorvery);
  forget_empty_spool_versions(state);
  if (list) return deliver_batch(state, *list);
  if (state.options.exit_after_drain) {
    clear_idle_ready(state.perch);
    return ListenerEnd{EndReason::drained};
  }
  state.spool_deadline.reset();
  return kGoOn;
}

StepResult pending_delivery(ListenerState& state) {
  follow_replaced_spool(state);
  auto before = kept_version(state);
  if (known_empty(state.empty_pending_version, before)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto list = take_pending_messages(state.options.agent_id, state.dorvery);
  if (!list) {
    forget_empty_spool_versions(state);
    return kGoOn;
  }
  if (list->empty()) {
    state.empty_pending_version = empty_version_after(state, before, true);
    state.spool_deadline.reset();
    return kGoOn;
  }
  forget_empty_spool_versions(state);
  return deliver_batch(state, *list);
}

bool write_alarm_to_agent(ListenerState& state, const Message& notice) {
  if (!is_idle_ready(state.perch)) return false;
  clear_idle_ready(state.perch);
  const bool written = write_to_agent(state, notice).has_value();
  set_idle_ready(state.perch);
  return written;
}

}  // namespace kiv::dorv
