// Wall and monotonic clocks.
//
// The wall clock is the system clock (it may jump); the monotonic clock never
// goes back and measures waits and deadlines. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kiv::platform {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline MonoInstant mono_now() { return MonoClock::now(); }

// Nanoseconds since 1970-01-01T00:00:00Z by the system clock, or nullopt
// when the clock reads earlier than that.
std::optional<unsigned __int128> wall_nanos();

// Decimal text of an unsigned 128-bit count.
std::string u128_to_string(unsigned __int128 value);

}  // namespace kiv::platform
