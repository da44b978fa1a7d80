#include "dorv/gate_step.h"

#include <string>

#include "common/agent_id.h"
#include "common/home_paths.h"
#include "common/sender.h"
#include "common/spool_counts.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/delivery_to_agent.h"
#include "dorv/event_text.h"
#include "dorv/release_requests.h"

namespace kiv::dorv {

namespace {

std::string plural(int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// The loop notice a peer sends about its pair with the sender: let through
// unchanged, as the other side's half of the pair's notices.
bool is_peer_loop_notice(const Message& shown) {
  const std::string head = "<EVENT type=\"loop\" with=\"" + escape_attr(shown.from_id) + "\" ";
  return !shown.from_id.empty() && shown.body.starts_with(head) && is_event_block(shown.body);
}

namespace {

bool never_held(const ListenerState& state, const Message& shown) {
  const std::string& own = state.options.agent_id;
  if (shown.from_id == own) return true;  // its alarms' notices
  if (own == shown.from_id + "-psyche" && is_event_block(shown.body)) return true;  // file drops
  return is_peer_loop_notice(shown);
}

// The pair's exchange within the loop window, this message included: what
// this listener delivered from `peer`, and what `peer`'s listener delivered
// from this agent (its history, read-only). None when the pair has no
// exchange both ways, the peer's id names no perch, or a release lifted the
// limit.
std::optional<int64_t> loop_exchange(ListenerState& state, const std::string& peer, int64_t now) {
  const std::string& own = state.options.agent_id;
  if (peer.empty() || peer == own || !check_agent_id(peer)) return std::nullopt;
  const auto peer_perch = perch_dir(state.options.home, peer);
  const int64_t since = now - kLoopWindowSecs;
  auto sent = count_history_from(peer_perch, own, since);
  if (!sent || *sent == 0) return std::nullopt;
  int64_t total = *sent + state.history.count_from(peer, since, now) + 1;
  if (total > state.gate.limits().loop &&
      loop_limit_lifted(state.perch, own, peer_perch, peer, now))
    return std::nullopt;
  return total;
}

// Ends the hold of `from`: its held rows are taken and delivered. A take
// that fails keeps the hold for a later turn.
StepResult release_sender(ListenerState& state, const std::string& from) {
  auto rows = take_held_messages(state.options.agent_id, from, state.options.home);
  if (!rows) {
    print_warning("Failed to take the messages held from " + from + ": " + rows.error().message);
    return kGoOn;
  }
  state.gate.release(from);
  state.spool_watch.forget();
  return deliver_released(state, {rows->begin(), rows->end()});
}

StepResult write_notices(ListenerState& state, int64_t now) {
  const std::string& own = state.options.agent_id;
  for (const auto& notice : state.gate.take_notices(now)) {
    if (notice.reason == HoldReason::flood) {
      if (auto end = write_notice(
              state, flood_notice(own, notice.peer, notice.count, state.gate.limits().flood)))
        return end;
      continue;
    }
    const int64_t limit = state.gate.limits().loop;
    if (auto end = write_notice(state, loop_notice(own, notice.peer, notice.count, limit)))
      return end;
    // The other side's half: its agent is asked to stop as well.
    try {
      deliver_message(notice.peer, own, loop_notice(notice.peer, own, notice.count, limit),
                      state.options.home);
    } catch (...) {
    }
  }
  return kGoOn;
}

StepResult answer_requests(ListenerState& state) {
  for (const auto& asked : take_release_requests(state.perch)) {
    std::vector<std::string> senders;
    for (const auto& from : state.gate.held_senders())
      if (asked == "*" || asked == from) senders.push_back(from);
    for (const auto& from : senders)
      if (auto end = release_sender(state, from)) return end;
  }
  return kGoOn;
}

StepResult release_quiet(ListenerState& state, int64_t now) {
  for (const auto& [from, reason] : state.gate.quiet_senders(now)) {
    if (reason == HoldReason::loop) {
      auto exchanged = loop_exchange(state, from, now);
      if (exchanged && *exchanged > state.gate.limits().loop) {
        state.gate.keep_holding(from, now);
        continue;
      }
    }
    if (auto end = release_sender(state, from)) return end;
  }
  return kGoOn;
}

}  // namespace

void open_gate(ListenerState& state, int64_t now) {
  state.gate = DeliveryGate(state.options.limits);
  if (state.options.record_history) state.history.open(state.perch, history_retention_secs(), now);
  drop_release_requests(state.perch);
  if (state.options.limits.flood <= 0) return;
  for (const auto& row : state.history.rows_since(now - state.options.limits.window_secs + 1))
    state.gate.seed_delivery(row.from_id, row.at);
}

bool pass_gate(ListenerState& state, const Message& shown, const Message& stored, int64_t now,
               int64_t arrived) {
  if (!state.gate.enabled()) return true;
  if (never_held(state, shown)) {
    // The agent sees one loop notice per pair: the other side's is not
    // written when this side's was, and is kept from the history.
    if (is_peer_loop_notice(shown)) return !state.gate.loop_notice_given(shown.from_id);
    return true;
  }
  std::optional<int64_t> exchanged;
  if (state.gate.wants_loop_count(shown.from_id, now))
    exchanged = loop_exchange(state, shown.from_id, now);
  const bool was_holding = state.gate.holding();
  if (state.gate.admit(shown.from_id, now, arrived, exchanged)) return true;
  // A hold that begins finds no request of its own yet: one left from
  // before would end it at once.
  if (!was_holding) drop_release_requests(state.perch);
  state.spool_watch.forget();
  auto held = hold_message(state.options.agent_id, stored, arrived, state.options.home);
  if (held) return false;
  print_warning("A message from " + shown.from_id + " could not be held in the spool (" +
                held.error().message + "), so it is delivered now");
  return true;
}

std::vector<Message> gate_rows(ListenerState& state, const std::vector<Message>& rows,
                               Message (*shown)(const Message&), int64_t now) {
  if (!state.gate.enabled()) return rows;
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    if (pass_gate(state, shown(row), row, now, now)) out.push_back(row);
  return out;
}

std::vector<Message> gate_handed_over(ListenerState& state, const std::vector<TimedMessage>& rows,
                                      int64_t now) {
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    if (pass_gate(state, row, row, now, row.created_at)) out.emplace_back(row);
  return out;
}

StepResult gate_step(ListenerState& state) {
  if (!state.gate.holding()) return kGoOn;
  const int64_t now = unix_time_secs();
  if (auto end = write_notices(state, now)) return end;
  if (auto end = answer_requests(state)) return end;
  return release_quiet(state, now);
}

std::string flood_notice(const std::string& own, const std::string& from, int64_t held,
                         int64_t limit) {
  const std::string who = from.empty() ? std::string("an anonymous sender") : from;
  std::string text =
      who + " sent more than " + plural(limit, "message") +
      " within a minute, so the rest are held in your spool: " + plural(held, "message") +
      " wait. They are delivered once " + who +
      " has been quiet for a minute, or now with: dorv release " + own;
  if (!from.empty()) text += " --from " + from;
  return "<EVENT type=\"flood\" from=\"" + escape_attr(from) + "\" held=\"" + std::to_string(held) +
         "\">" + escape_body(text) + "</EVENT>";
}

std::string loop_notice(const std::string& own, const std::string& peer, int64_t exchanged,
                        int64_t limit) {
  std::string text = "You and " + peer + " have exchanged " + plural(exchanged, "message") +
                     " within an hour, more than " + std::to_string(limit) +
                     ", so further messages between you are held. Please stop answering " + peer +
                     " unless your user wants the conversation to go on; to let it go on " +
                     "for another hour: dorv release " + own + " --from " + peer;
  return "<EVENT type=\"loop\" with=\"" + escape_attr(peer) + "\" exchanged=\"" +
         std::to_string(exchanged) + "\">" + escape_body(text) + "</EVENT>";
}

}  // namespace kiv::dorv
