// The listener engine: run_listener serves one agent until it ends.
//
// Start-up claims the agent's perch, announces the listener, hands over the
// messages queued while no listener ran, binds the loopback socket and fires
// the alarms that fell due meanwhile; then the poll loop runs turn after turn.
// Every end (see listener_end.h) returns its exit code: 0, 1, 2, 42 or a
// hand-off child's code. Nothing in it ends the process. A fatal stop raised
// inside propagates as kiv::Stop to the caller, which contains it at its
// thread's entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/wall_clock.h"
#include "dorv/listener_options.h"
#include "platform/clock.h"

namespace kiv::dorv {

// Runs the listener described by `options` on the calling thread and
// returns its exit code.
int run_listener(const ListenerOptions& options);

// The earlier of now + poll_interval and the start of the next alarm's second
// on the monotonic clock, `now` being both clocks at one moment; an alarm too
// far ahead to represent counts as later.
platform::MonoInstant next_deadline(std::chrono::milliseconds poll_interval,
                                    std::optional<int64_t> next_epoch, const Now& now);

}  // namespace kiv::dorv
