// Wall and monotonic clocks.
//
// The wall clock is the system clock (it may jump); the monotonic clock never
// goes back and measures waits and deadlines. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform {

// Unsigned 128-bit count of nanoseconds (a GNU extension, named once so that
// -Wpedantic stays quiet where it is used).
__extension__ typedef unsigned __int128 uint128;

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline MonoInstant mono_now() { return MonoClock::now(); }

// Whole milliseconds from now until `deadline`, 0 once it has passed, capped
// so that the value fits a signed 32-bit timeout.
inline int32_t millis_until(MonoInstant deadline) {
  const auto now = mono_now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return static_cast<int32_t>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Nanoseconds since 1970-01-01T00:00:00Z by the system clock, or nullopt
// when the clock reads earlier than that.
std::optional<uint128> wall_nanos();

// Decimal text of an unsigned 128-bit count.
std::string u128_to_string(uint128 value);

}  // namespace kiv::platform
