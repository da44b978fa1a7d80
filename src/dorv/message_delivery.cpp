// Handing messages to the agent: the live message with its backlog, the
// spool timeout, and the pending delivery while the agent is idle-ready.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/spool.h"
#include "common/trace.h"
#include "dorv/events.h"
#include "dorv/poll.h"
#include "dorv/turn_steps.h"
#include "platform/system_kind.h"

namespace kiv::dorv {

namespace {

std::atomic<int64_t> g_spool_timeout_secs{300};
// On by default where it is measured to win (live messages, spooling while
// busy and throughput, with no idle cost) and where file metadata is always
// current: the idle turn trusts the spool files' size and time, and on Windows
// the directory entry of a file that another handle keeps open may lag behind
// its writes.
std::atomic<bool> g_spool_keepalive{!platform::kWindows};

void deliver_list(const ListenerState& state, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto split = split_reply_to(text);
    print_event(state.agent_id, split.sender_id, split.body);
  }
}

// Ends the listener by returning: unregisters, marks info.json busy.
bool end_by_returning(ListenerState& state) {
  if (state.listener) close_listener(*state.listener);
  return true;
}

// Hands a batch taken from the spool to the agent: busy while the events are
// written, idle again after them (or the end, for exit_after_drain).
bool deliver_batch(ListenerState& state, const std::vector<std::string>& texts) {
  clear_idle_ready(state.agent_id);
  deliver_list(state, texts);
  if (state.exit_after_drain) return end_by_returning(state);
  state.spool_deadline.reset();
  set_idle_ready(state.agent_id);
  return false;
}

// The files changed since the last take that found nothing, so a take may
// find something.
bool spool_may_hold_messages(const ListenerState& state) {
  if (!state.empty_spool_stamp) return true;
  return spool_files_stamp(state.agent_id, state.dorvery) != state.empty_spool_stamp;
}

void remember_empty_spool(ListenerState& state, const std::optional<SpoolFilesStamp>& before) {
  auto after = spool_files_stamp(state.agent_id, state.dorvery);
  // An insert that landed during the take changed the files: do not trust
  // the empty answer then. Nor when the count disagrees: a take that could
  // not read its rows answers empty too, and must be tried again.
  auto pending = count_pending_messages(state.agent_id, state.dorvery);
  if (after && after == before && pending && *pending == 0) {
    state.empty_spool_stamp = after;
  } else {
    state.empty_spool_stamp.reset();
  }
}

}  // namespace

std::chrono::seconds spool_timeout() { return std::chrono::seconds(g_spool_timeout_secs.load()); }

void set_spool_timeout_for_testing(std::chrono::seconds timeout) {
  g_spool_timeout_secs.store(timeout.count());
}

bool spool_keepalive() { return g_spool_keepalive.load(); }

void set_spool_keepalive(bool keep) { g_spool_keepalive.store(keep); }

bool handle_live_message(ListenerState& state, const std::string& payload) {
  auto message = split_reply_to(payload);
  auto dorvery = dorvery_dir();
  if (is_idle_ready(state.agent_id)) {
    auto backlog = take_all_messages(state.agent_id, dorvery);
    state.empty_spool_stamp.reset();
    clear_idle_ready(state.agent_id);
    if (backlog) deliver_list(state, *backlog);
    print_event(state.agent_id, message.sender_id, message.body);
    if (state.exit_after_drain) return end_by_returning(state);
    set_idle_ready(state.agent_id);
    return false;
  }
  (void)spool_message(state.agent_id, message.sender_id, message.body, dorvery);
  if (!state.spool_deadline) state.spool_deadline = platform::mono_now() + spool_timeout();
  return false;
}

bool spool_timeout_step(ListenerState& state) {
  auto dorvery = dorvery_dir();
  if (is_idle_ready(state.agent_id)) {
    state.spool_deadline.reset();
    return false;
  }
  auto count = count_pending_messages(state.agent_id, dorvery);
  if ((count ? *count : 1) == 0) {
    state.spool_deadline.reset();
    return false;
  }
  if (platform::mono_now() < *state.spool_deadline) return false;
  print_notice(kIconCheck, "TIMEOUT:" + state.agent_id + " (5m spool timeout, delivering)");
  auto list = take_all_messages(state.agent_id, dorvery);
  state.empty_spool_stamp.reset();
  if (list) return deliver_batch(state, *list);
  if (state.exit_after_drain) {
    clear_idle_ready(state.agent_id);
    return end_by_returning(state);
  }
  state.spool_deadline.reset();
  return false;
}

bool pending_delivery(ListenerState& state) {
  auto dorvery = dorvery_dir();
  if (!spool_may_hold_messages(state)) {
    state.spool_deadline.reset();
    return false;
  }
  auto before = spool_files_stamp(state.agent_id, dorvery);
  auto list = take_pending_messages(state.agent_id, dorvery);
  if (!list) return false;
  if (list->empty()) {
    remember_empty_spool(state, before);
    state.spool_deadline.reset();
    return false;
  }
  state.empty_spool_stamp.reset();
  return deliver_batch(state, *list);
}

}  // namespace kiv::dorv
