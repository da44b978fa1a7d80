#include "platform/local_time.h"

#include <ctime>
#include <limits>

namespace kiv::platform {

std::optional<LocalTime> local_time_at(int64_t epoch_secs) {
  if (epoch_secs < 0 || epoch_secs > std::numeric_limits<time_t>::max()) return std::nullopt;
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  ::tzset();
  time_t instant = static_cast<time_t>(epoch_secs);
  std::tm parts{};
  if (::localtime_r(&instant, &parts) == nullptr) return std::nullopt;
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,  parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     parts.tm_gmtoff};
}

}  // namespace kiv::platform
