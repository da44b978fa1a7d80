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

// The files changed since the last take that found nothing, so a take may
// find something.
bool spool_may_hold_messages(const ListenerState& state) {
  if (!state.empty_spool_stamp) return true;
  return spool_files_stamp(state.options.agent_id, state.dorvery) != state.empty_spool_stamp;
}

void remember_empty_spool(ListenerState& state, const std::optional<SpoolFilesStamp>& before) {
  auto after = spool_files_stamp(state.options.agent_id, state.dorvery);
  // An insert that landed during the take changed the files: do not trust
  // the empty answer then. Nor when the count disagrees: a take that could
  // not read its rows answers empty too, and must be tried again.
  auto pending = count_pending_messages(state.options.agent_id, state.dorvery);
  if (after && after == before && pending && *pending == 0) {
    state.empty_spool_stamp = after;
  } else {
    state.empty_spool_stamp.reset();
  }
}

}  // namespace

StepResult handle_live_message(ListenerState& state, const Message& message) {
  const auto& dorvery = state.dorvery;
  if (is_idle_ready(state.perch)) {
    auto backlog = take_all_messages(state.options.agent_id, dorvery);
    state.empty_spool_stamp.reset();
    clear_idle_ready(state.perch);
    if (backlog) deliver_list(state, *backlog);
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
  state.empty_spool_stamp.reset();
  if (list) return deliver_batch(state, *list);
  if (state.options.exit_after_drain) {
    clear_idle_ready(state.perch);
    return ListenerEnd{EndReason::drained};
  }
  state.spool_deadline.reset();
  return kGoOn;
}

StepResult pending_delivery(ListenerState& state) {
  const auto& dorvery = state.dorvery;
  if (!spool_may_hold_messages(state)) {
    state.spool_deadline.reset();
    return kGoOn;
  }
  auto before = spool_files_stamp(state.options.agent_id, dorvery);
  auto list = take_pending_messages(state.options.agent_id, dorvery);
  if (!list) return kGoOn;
  if (list->empty()) {
    remember_empty_spool(state, before);
    state.spool_deadline.reset();
    return kGoOn;
  }
  state.empty_spool_stamp.reset();
  return deliver_batch(state, *list);
}

}  // namespace kiv::dorv
