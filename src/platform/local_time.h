// Local time of the machine at a given instant, with the UTC offset in force
// at that instant (daylight saving included).
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace kiv::platform {

struct LocalTime {
  int year = 1970;  // four digits
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;
  int second = 0;
  int64_t utc_offset_secs = 0;  // local minus UTC, in seconds
};

// Local time of the instant `epoch_secs` seconds after 1970-01-01T00:00:00Z.
// nullopt when the system cannot convert it (negative, or beyond the range
// of the system's time type).
std::optional<LocalTime> local_time_at(int64_t epoch_secs);

}  // namespace kiv::platform
