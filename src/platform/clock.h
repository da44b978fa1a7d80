// Wall and monotonic clocks.
//
// The wall clock is the system clock (it may jump); the monotonic clock never
// goes back and measures waits and deadlines. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kiv::platform {

// Unsigned 128-bit count of nanoseconds (a GNU extension, named once so that
// -Wpedantic stays quiet where it is used).
__extension__ typedef unsigned __int128 uint128;

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline MonoInstant mono_now() { return MonoClock::now(); }

// Nanoseconds since 1970-01-01T00:00:00Z by the system clock, or nullopt
// when the clock reads earlier than that.
std::optional<uint128> wall_nanos();

// Decimal text of an unsigned 128-bit count.
std::string u128_to_string(uint128 value);

}  // namespace kiv::platform
