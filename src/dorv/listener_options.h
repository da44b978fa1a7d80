// The settings one listener runs with, built once (by the command line, the
// scenarios or a test) and passed down unchanged to every step.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/home_paths.h"
#include "dorv/delivery_gate.h"

namespace kiv::dorv {

// A --pulse-after beyond a century is taken as one, so that the count fits
// the seconds' range and the deadline the monotonic clock.
inline constexpr std::chrono::seconds kLongestPulseAfter{100LL * 365 * 24 * 3600};

struct ListenerOptions {
  std::string agent_id;
  // The home the entry point resolved (resolve_home); start-up makes its
  // dorvery and pulse folders.
  Home home;
  // Claude Code's plug-in list as the entry point found it
  // (claude_plugin_list): where a newer installed dorv is looked for. None
  // means no hand-off.
  std::optional<std::filesystem::path> plugin_list;
  // The mode text recorded in info.json.
  std::string mode = "msg";
  // Ask a live holder of the perch to stop and take it over.
  bool force = false;
  bool live = false;
  // Wins over live.
  bool psyche = false;
  // The longest single wait of a turn.
  std::chrono::milliseconds poll_interval{500};
  std::optional<std::string> session_id;
  // End with PULSE_TRIGGER this long after the start; a longer one is taken
  // as kLongestPulseAfter.
  std::optional<std::chrono::seconds> pulse_after;
  // End after the first delivered batch of messages.
  bool exit_after_first_batch = false;
  // How long messages that arrive while the agent is busy wait before they
  // are delivered anyway. No user-facing setting reaches it; tests shorten it.
  std::chrono::seconds spool_timeout{300};
  // Whether the listener keeps one idle connection to its own spool open for
  // its life. Every spool operation still opens and closes its own
  // connection; the kept one spares them SQLite's checkpoint and the removal
  // and re-creation of the write-ahead log when the last connection closes,
  // and its data version tells an idle turn whether the spool changed, so
  // that without it every turn of an idle-ready agent opens the spool.
  bool spool_keepalive = true;
  // The flood limit per sender and the loop limit per pair (0 turns one
  // off); --flood-limit and --loop-limit, else KIV_FLOOD_LIMIT and
  // KIV_LOOP_LIMIT, else the defaults.
  GateLimits limits;
  // Whether what is delivered is recorded in perch/history.db. No
  // user-facing setting reaches it; the benchmark turns it off to show what
  // the record costs.
  bool record_history = true;
};

}  // namespace kiv::dorv
