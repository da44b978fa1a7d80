// Local time by the machine's time zone with the rules of the instant's own
// year (dynamic daylight-saving rules), as Windows itself shows it. The TZ
// variable of the C runtime plays no part.
//
// GetTimeZoneInformationForYear and SystemTimeToTzSpecificLocalTime give what
// SystemTimeToTzSpecificLocalTimeEx would; wine lacks the latter.
#include "platform/local_time.h"

#include <winsock2.h>
#include <windows.h>

namespace kiv::platform {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

std::optional<SYSTEMTIME> system_time_of(int64_t epoch_secs) {
  if (epoch_secs < 0 || epoch_secs > (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond)
    return std::nullopt;
  uint64_t ticks = static_cast<uint64_t>(epoch_secs * kTicksPerSecond + kUnixEpochTicks);
  FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME time{};
  if (!FileTimeToSystemTime(&file_time, &time)) return std::nullopt;
  return time;
}

std::optional<int64_t> seconds_of(const SYSTEMTIME& time) {
  FILETIME file_time{};
  if (!SystemTimeToFileTime(&time, &file_time)) return std::nullopt;
  uint64_t ticks =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - kUnixEpochTicks) / kTicksPerSecond;
}

// The machine's zone with the daylight-saving dates of `year`; nullopt when
// the system has no year-specific rules (then the current rules apply).
std::optional<TIME_ZONE_INFORMATION> zone_rules_for(WORD year) {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules{};
  if (!GetTimeZoneInformationForYear(year, &dynamic, &rules)) return std::nullopt;
  return rules;
}

}  // namespace

std::optional<LocalTime> local_time_at(int64_t epoch_secs) {
  auto utc = system_time_of(epoch_secs);
  if (!utc) return std::nullopt;
  auto zone = zone_rules_for(utc->wYear);
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(zone ? &*zone : nullptr, &*utc, &local)) return std::nullopt;
  auto local_secs = seconds_of(local);
  if (!local_secs) return std::nullopt;
  LocalTime result;
  result.year = local.wYear;
  result.month = local.wMonth;
  result.day = local.wDay;
  result.hour = local.wHour;
  result.minute = local.wMinute;
  result.second = local.wSecond;
  result.utc_offset_secs = *local_secs - epoch_secs;
  return result;
}

}  // namespace kiv::platform
