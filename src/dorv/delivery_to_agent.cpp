// Handing messages to the agent: the live message with its backlog, the
// spool timeout, and the pending delivery while the agent is idle-ready.
#include "dorv/delivery_to_agent.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/trace.h"
#include "dorv/event_print.h"
#include "platform/clock.h"

namespace kiv::dorv {

namespace {

// Spooled rows are read as the loop has always read them, by the payload
// rule (read_spooled), so a message shows alike whether it came over the
// socket or through the spool.
void deliver_list(const ListenerState& state, const std::vector<Message>& rows) {
  for (const auto& row : rows) print_event(state.options.agent_id, read_spooled(row));
}

// Hands a batch taken from the spool to the agent: busy while the events are
// written, idle again after them (or the end, for exit_after_drain).
StepResult deliver_batch(ListenerState& state, const std::vector<Message>& rows) {
  clear_idle_ready(state.perch);
  deliver_list(state, rows);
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

void forget_empty_spool(ListenerState& state) {
  state.empty_pending_version.reset();
  state.empty_backlog_version.reset();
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

}  // namespace

StepResult handle_live_message(ListenerState& state, const Message& message) {
  const auto& dorvery = state.dorvery;
  if (is_idle_ready(state.perch)) {
    auto backlog = take_backlog(state);
    clear_idle_ready(state.perch);
    deliver_list(state, backlog);
    print_event(state.options.agent_id, message);
    if (state.options.exit_after_drain) return ListenerEnd{EndReason::drained};
    set_idle_ready(state.perch);
    return kGoOn;
  }
  (void)spool_message(state.options.agent_id, message.from_id, message.body, dorvery);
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
  forget_empty_spool(state);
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
    forget_empty_spool(state);
    return kGoOn;
  }
  if (list->empty()) {
    state.empty_pending_version = empty_version_after(state, before, true);
    state.spool_deadline.reset();
    return kGoOn;
  }
  forget_empty_spool(state);
  return deliver_batch(state, *list);
}

}  // namespace kiv::dorv
