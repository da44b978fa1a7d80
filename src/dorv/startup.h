// Listener start-up: everything run_listener does before its first turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/listener_state.h"

namespace kiv::dorv {

struct StartupOptions {
  std::string agent_id;
  std::string mode;
  bool force = false;
  bool live = false;
  bool psyche = false;
  std::chrono::milliseconds poll_interval{500};
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_after_secs;
  bool exit_after_drain = false;
};

// Claims the perch and prepares the loop's state. The listener that holds
// the perch's lock serves the agent; `force` asks a live holder to stop and
// waits up to 10 s for it. Ends the process with exit code 1 for a duplicate
// (the lock held by another listener, or, where it cannot be taken at all, a
// live pid in info.json) or a bind failure, and with 0 for exit_after_drain
// after a non-empty start-up drain. Stops on the failures that cannot be
// worked around (inbox, ready file, info.json).
ListenerState start_listener(const StartupOptions& options);

}  // namespace kiv::dorv
