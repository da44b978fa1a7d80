// The period of a recurring alarm, its text, and when the alarm falls due
// next. A period of whole days ("1d", "7d") keeps the local time of day
// across daylight-saving changes; any other period ("90s", "10m", "1h30m",
// also "24h") adds exactly that many seconds.
//
// Pure functions over the time passed in and the machine's local time
// (platform/local_time.h). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::dorv {

struct AlarmPeriod {
  enum class Unit { seconds, days };
  int64_t count = 0;  // > 0
  Unit unit = Unit::seconds;
  bool operator==(const AlarmPeriod&) const = default;
};

// "2d" for days; "90s" as "1m30s", "5400" as "1h30m" (units h, m and s, each
// shown when not zero). parse_period reads it back as the same period.
std::string period_text(const AlarmPeriod& period);

// The first occurrence later than `now`: `epoch` plus as many whole periods
// as it takes, so an alarm that missed several periods falls due once, at
// the next one. For days, each occurrence is the local time of day of `epoch`
// on a date `count` days on (epoch_of_local's rule for a skipped or repeated
// local time); where that local time cannot be had (an epoch before 1970),
// days count as 86400 seconds. `epoch` itself when it is already later than
// `now`; nullopt when the occurrence lies beyond 64 bits.
std::optional<int64_t> next_occurrence(int64_t epoch, const AlarmPeriod& period, int64_t now);

}  // namespace kiv::dorv
