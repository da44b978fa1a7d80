/*
 * Decides on each message by checks in a fixed order: an existing hold, then the flood window,
 * then the loop count; only a message that passes them all is recorded as delivered. Callers ask
 * wants_loop_count first, so that they count an exchange only when admit would use it. A hold
 * never ends by itself: quiet_senders names the candidates, and the caller then calls release or
 * keep_holding.
 */
#include "dorv/delivery_gate.h"

#include <algorithm>

namespace kiv::dorv {

int64_t DeliveryGate::held_count(const std::string& from) const {
  auto it = held_.find(from);
  return it == held_.end() ? 0 : it->second.count;
}

// Stops at the first time still inside the window, so times must be appended oldest first, seeded
// ones included.
void DeliveryGate::prune(std::deque<int64_t>& times, int64_t now) const {
  // A delivery counts while it lies less than a window before now.
  while (!times.empty() && now - times.front() >= limits_.window_secs) times.pop_front();
}

void DeliveryGate::seed_delivery(const std::string& from, int64_t at) {
  // With the flood limit off nothing would prune these times, so none are kept.
  if (limits_.flood > 0) delivered_[from].push_back(at);
}

void DeliveryGate::hold(const std::string& from, HoldReason reason, int64_t now, int64_t arrived,
                        int64_t exchanged) {
  // Reason, start and exchange count are fixed by the message that opens the hold; later ones only
  // raise the count and last_seen.
  auto [it, fresh] = held_.try_emplace(from);
  Hold& h = it->second;
  if (fresh) {
    h.reason = reason;
    h.began = now;
    h.exchanged = exchanged;
  }
  h.count += 1;
  // Spool times may come out of order: after 140, an arrival of 135 leaves 140 standing.
  h.last_seen = std::max(h.last_seen, arrived);
}

bool DeliveryGate::wants_loop_count(const std::string& from, int64_t now) {
  if (limits_.loop <= 0 || holds(from)) return false;
  if (limits_.flood <= 0) return true;
  auto& times = delivered_[from];
  prune(times, now);
  return static_cast<int64_t>(times.size()) < limits_.flood;
}

bool DeliveryGate::admit(const std::string& from, int64_t now, int64_t arrived,
                         std::optional<int64_t> exchanged) {
  if (holds(from)) {
    hold(from, held_[from].reason, now, arrived, 0);
    return false;
  }
  if (limits_.flood > 0) {
    auto& times = delivered_[from];
    prune(times, now);
    if (static_cast<int64_t>(times.size()) >= limits_.flood) {
      hold(from, HoldReason::flood, now, arrived, 0);
      return false;
    }
  }
  // The count includes this message, so with a limit of 50 the 50th passes and the 51st is held.
  if (limits_.loop > 0 && exchanged && *exchanged > limits_.loop) {
    hold(from, HoldReason::loop, now, arrived, *exchanged);
    return false;
  }
  if (limits_.flood > 0) delivered_[from].push_back(now);
  return true;
}

std::vector<GateNotice> DeliveryGate::take_notices(int64_t now, bool all) {
  std::vector<GateNotice> notices;
  for (auto& [from, h] : held_) {
    if (!h.notice_owed || (!all && now - h.began < kNoticeDelaySecs)) continue;
    h.notice_owed = false;
    // The debt is cleared above even when the peer's loop notice was already given, so the hold
    // stays silent for good.
    if (h.reason == HoldReason::loop && !loop_noticed_.insert(from).second) continue;
    notices.push_back({h.reason, from, h.reason == HoldReason::flood ? h.count : h.exchanged});
  }
  return notices;
}

bool DeliveryGate::loop_notice_given(const std::string& peer) {
  if (auto it = held_.find(peer); it != held_.end() && it->second.reason == HoldReason::loop)
    it->second.notice_owed = false;
  return !loop_noticed_.insert(peer).second;
}

std::vector<std::pair<std::string, HoldReason>> DeliveryGate::quiet_senders(int64_t now) const {
  std::vector<std::pair<std::string, HoldReason>> quiet;
  for (const auto& [from, h] : held_)
    if (now - h.last_seen >= limits_.window_secs) quiet.emplace_back(from, h.reason);
  return quiet;
}

std::vector<std::string> DeliveryGate::held_senders() const {
  std::vector<std::string> senders;
  for (const auto& [from, h] : held_) senders.push_back(from);
  return senders;
}

void DeliveryGate::keep_holding(const std::string& from, int64_t now) {
  // Restarts the quiet time without a new message; a sender that is not held is ignored.
  if (auto it = held_.find(from); it != held_.end()) it->second.last_seen = now;
}

void DeliveryGate::release(const std::string& from) {
  held_.erase(from);
  delivered_.erase(from);
  loop_noticed_.erase(from);
}

}  // namespace kiv::dorv
