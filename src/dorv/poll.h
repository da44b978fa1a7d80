// The listener engine: run_listener serves one agent for the life of its
// process.
//
// Start-up claims the agent's perch, announces the listener, hands over the
// messages queued while no listener ran, binds the loopback socket and fires
// the alarms that fell due meanwhile; then the poll loop runs turn after turn.
// A listener normally ends its whole process with an exit code (0, 1, 2, 42
// or a hand-off child's code); only exit_after_drain after a delivery inside
// the loop makes run_listener return. A fatal stop raised inside propagates
// as kiv::Stop to the caller, which contains it at its thread's entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kiv::dorv {

void run_listener(std::string_view agent_id, std::string_view mode, bool force, bool live,
                  bool psyche, std::chrono::milliseconds poll_interval,
                  std::optional<std::string> session_id, std::optional<uint64_t> pulse_after,
                  bool exit_after_drain);

// The earlier of now + poll_interval and the start of the next alarm's second
// on the monotonic clock; an alarm too far ahead to represent counts as later.
platform::MonoInstant next_deadline(std::chrono::milliseconds poll_interval,
                                    std::optional<int64_t> next_epoch);

// How long messages that arrive while the agent is busy wait before they are
// delivered anyway: 300 s. Tests of the engine shorten it through this seam;
// no user-facing setting reaches it.
std::chrono::seconds spool_timeout();
void set_spool_timeout_for_testing(std::chrono::seconds timeout);

// Whether a listener keeps one idle connection to its own spool open for its
// life. Every spool operation still opens and closes its own connection; the
// kept one only spares them SQLite's checkpoint and the removal and
// re-creation of the write-ahead log when the last connection closes. On by
// default on POSIX, off on Windows.
bool spool_keepalive();
void set_spool_keepalive(bool keep);

}  // namespace kiv::dorv
