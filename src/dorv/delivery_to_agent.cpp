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

// The backlog of a live message: every undelivered row, deferred ones too,
// or nothing without a take when the spool held none at this version
// (spool_watch.h). An error reads as an empty backlog.
using Backlog = decltype(take_all_messages({}, {}))::value_type;

Backlog take_backlog(ListenerState& state) {
  if (!state.spool_watch.may_hold(SpoolRows::undelivered)) return {};
  auto backlog = take_all_messages(state.options.agent_id, state.dorvery);
  if (backlog && backlog->empty())
    state.spool_watch.remember_empty(SpoolRows::undelivered);
  else
    state.spool_watch.forget();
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
  state.spool_watch.forget();
  if (list) return deliver_batch(state, *list);
  if (state.options.exit_after_drain) {
    clear_idle_ready(state.perch);
    return ListenerEnd{EndReason::drained};
  }
  state.spool_deadline.reset();
  return kGoOn;
}

StepResult pending_delivery(ListenerState& state) {
  if (!state.spool_watch.may_hold(SpoolRows::pending)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto list = take_pending_messages(state.options.agent_id, state.dorvery);
  if (!list) {
    state.spool_watch.forget();
    return kGoOn;
  }
  if (list->empty()) {
    state.spool_watch.remember_empty(SpoolRows::pending);
    state.spool_deadline.reset();
    return kGoOn;
  }
  state.spool_watch.forget();
  return deliver_batch(state, *list);
}

}  // namespace kiv::dorv
