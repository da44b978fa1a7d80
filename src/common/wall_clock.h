// The one reading of the clocks that the engine's logic works with: the wall
// clock as whole Unix seconds and the monotonic clock, read together.
//
// Only entry points (the commands, the listener's start-up) and the loop's
// turn read them; everything below takes the reading as an argument, so that
// its tests can set the time instead of waiting for it. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace kiv {

// Whole seconds since 1970-01-01T00:00:00Z by the system clock. Stops with
// "System clock before UNIX epoch" when the clock reads earlier.
int64_t unix_time_secs();

// Both clocks at one moment.
struct Now {
  int64_t wall_secs = 0;
  platform::MonoInstant mono{};
};

// The monotonic clock, then the wall clock (unix_time_secs, which may stop).
Now read_now();

}  // namespace kiv
