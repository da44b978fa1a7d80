#include "dorv/alarm_period.h"

#include <cstdint>
#include <optional>
#include <string>

#include "dorv/time_text.h"

namespace kiv::dorv {

namespace {

constexpr int64_t kDay = 86400;

// epoch + periods * secs, or nullopt beyond 64 bits.
std::optional<int64_t> plus_periods(int64_t epoch, int64_t periods, int64_t secs) {
  int64_t distance = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(periods, secs, &distance) ||
      __builtin_add_overflow(epoch, distance, &sum))
    return std::nullopt;
  return sum;
}

// The whole periods of `secs` from `epoch` to the first instant after `now`.
std::optional<int64_t> next_by_seconds(int64_t epoch, int64_t secs, int64_t now) {
  // epoch <= now here, so the distance is not negative; it may pass 63 bits.
  const auto distance = static_cast<uint64_t>(now) - static_cast<uint64_t>(epoch);
  const uint64_t periods = distance / static_cast<uint64_t>(secs) + 1;
  if (periods > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return plus_periods(epoch, static_cast<int64_t>(periods), secs);
}

// Days keep the local time of day: the search starts one period before the
// distance in seconds suggests (daylight-saving changes move an occurrence
// by an hour or two, never by a whole day), and steps forward to the first
// occurrence after `now`.
std::optional<int64_t> next_by_days(int64_t epoch, int64_t days, int64_t now) {
  auto day_secs = plus_periods(0, days, kDay);
  if (!day_secs) return std::nullopt;
  const auto distance = static_cast<uint64_t>(now) - static_cast<uint64_t>(epoch);
  uint64_t periods = distance / static_cast<uint64_t>(*day_secs);
  periods = periods > 1 ? periods - 1 : 1;
  if (periods > static_cast<uint64_t>(INT64_MAX / days)) return std::nullopt;
  for (auto n = static_cast<int64_t>(periods);; ++n) {
    auto occurrence = same_local_time_days_later(epoch, n * days);
    if (!occurrence) return next_by_seconds(epoch, *day_secs, now);
    if (*occurrence > now) return occurrence;
    if (n > INT64_MAX / days - 1) return std::nullopt;
  }
}

void append_part(std::string& out, int64_t value, char unit) {
  if (value == 0) return;
  out += std::to_string(value);
  out += unit;
}

}  // namespace

std::string period_text(const AlarmPeriod& period) {
  if (period.unit == AlarmPeriod::Unit::days) return std::to_string(period.count) + "d";
  std::string out;
  append_part(out, period.count / 3600, 'h');
  append_part(out, period.count % 3600 / 60, 'm');
  append_part(out, period.count % 60, 's');
  return out.empty() ? "0s" : out;
}

std::optional<int64_t> next_occurrence(int64_t epoch, const AlarmPeriod& period, int64_t now) {
  if (epoch > now) return epoch;
  if (period.count <= 0) return std::nullopt;
  if (period.unit == AlarmPeriod::Unit::days) return next_by_days(epoch, period.count, now);
  return next_by_seconds(epoch, period.count, now);
}

}  // namespace kiv::dorv
