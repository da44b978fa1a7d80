// The delivery limits of one listener: how many messages one sender may have
// delivered within a rolling minute (the flood limit), and how many two
// agents may exchange within an hour (the loop limit).
//
// Pure bookkeeping, with the time passed in as Unix seconds: the gate decides
// for each message from another agent whether it goes to the agent now or is
// held, remembers the senders it holds and owes one notice for each hold. It
// touches no file; the listener stores what it holds in the spool and counts
// the pair's exchange itself (gate_step.h). Once a sender is held, every
// further message from it is held too, so its messages keep their order.
// Owned by the listener's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::dorv {

// The rolling window of the flood limit, and how long a held sender must be
// quiet before what it sent is delivered.
inline constexpr int64_t kFloodWindowSecs = 60;
// The window over which a pair's exchange is counted, and how long a release
// lifts the loop limit.
inline constexpr int64_t kLoopWindowSecs = 3600;
// How long after a hold begins its notice is written at the latest: the
// count then says how many of a burst wait, rather than only the first.
inline constexpr int64_t kNoticeDelaySecs = 2;

inline constexpr int64_t kDefaultFloodLimit = 20;
inline constexpr int64_t kDefaultLoopLimit = 50;

struct GateLimits {
  int64_t flood = kDefaultFloodLimit;  // 0: no flood limit
  int64_t loop = kDefaultLoopLimit;    // 0: no loop limit
  // The flood window and the quiet time; no user-facing setting reaches
  // it, tests shorten it.
  int64_t window_secs = kFloodWindowSecs;
};

enum class HoldReason { flood, loop };

// What a hold's notice says: the sender (for a loop, the other agent), and
// how many of its messages wait (flood) or how many the pair exchanged (loop).
struct GateNotice {
  HoldReason reason = HoldReason::flood;
  std::string peer;
  int64_t count = 0;
};

class DeliveryGate {
 public:
  explicit DeliveryGate(GateLimits limits = {}) : limits_(limits) {}

  bool enabled() const { return limits_.flood > 0 || limits_.loop > 0; }
  const GateLimits& limits() const { return limits_; }
  // Whether any sender is held.
  bool holding() const { return !held_.empty(); }
  bool holds(const std::string& from) const { return held_.count(from) > 0; }
  int64_t held_count(const std::string& from) const;

  // Counts a delivery made before this gate existed (a previous listener's,
  // read from the history at start).
  void seed_delivery(const std::string& from, int64_t at);

  // Decides for one message from `from` that arrived at `arrived` (its
  // spool time; `now` for a live one): true to deliver it now, which counts
  // it, false to hold it. `exchanged` is the pair's exchange within the loop
  // window with this message included, when the caller counted it (only
  // senders that are not held and within the flood limit are asked about,
  // see wants_loop_count).
  bool admit(const std::string& from, int64_t now, int64_t arrived,
             std::optional<int64_t> exchanged);
  // Whether admit would look at the loop count for `from` now.
  bool wants_loop_count(const std::string& from, int64_t now);

  // The notices owed whose hold began at least kNoticeDelaySecs ago, or all
  // of them when `all`; each hold gets one.
  std::vector<GateNotice> take_notices(int64_t now, bool all = false);
  // Marks the loop notice for `peer` as given (this side wrote it, or the
  // other side sent it); true when it was given before.
  bool loop_notice_given(const std::string& peer);

  std::vector<std::string> held_senders() const;
  // The held senders that have been quiet for the window, with why
  // they are held.
  std::vector<std::pair<std::string, HoldReason>> quiet_senders(int64_t now) const;
  // Keeps a loop hold of `from` that was found still due: it is looked at
  // again after another quiet window.
  void keep_holding(const std::string& from, int64_t now);
  // Ends the hold of `from` (its messages were delivered): its flood window
  // starts afresh, and a later burst gets a notice of its own.
  void release(const std::string& from);

 private:
  struct Hold {
    HoldReason reason = HoldReason::flood;
    int64_t count = 0;      // messages held
    int64_t exchanged = 0;  // the pair's count, for a loop hold
    int64_t began = 0;      // when the hold began
    int64_t last_seen = 0;  // the latest arrival from the sender
    bool notice_owed = true;
  };

  void prune(std::deque<int64_t>& times, int64_t now) const;
  void hold(const std::string& from, HoldReason reason, int64_t now, int64_t arrived,
            int64_t exchanged);

  GateLimits limits_;
  std::map<std::string, std::deque<int64_t>> delivered_;
  std::map<std::string, Hold> held_;
  // The peers whose pair's loop notice the agent has seen, until a release.
  std::set<std::string> loop_noticed_;
};

}  // namespace kiv::dorv
