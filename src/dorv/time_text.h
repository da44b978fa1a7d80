// Times as people write them on the command line, and as the command line
// shows them: delays ("90", "90s", "10m", "2h", "1h30m"), alarm times (epoch
// seconds, "HH:MM" as the next such local time, ISO 8601 local or with an
// offset), local clock texts and "in 3h 2m".
//
// Pure functions over the clock value passed in and the machine's local time
// (platform/local_time.h). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::dorv {

// Seconds of a delay: bare digits are seconds; otherwise a number with a unit
// for each of h, m and s, in that order, each at most once ("1h30m", "45s").
// ErrorKind::invalid_argument naming the accepted forms otherwise, and for a
// delay beyond 64 bits.
[[nodiscard]] Result<int64_t> parse_delay(std::string_view text);

// The epoch second an alarm time names, read relative to `now`:
// - digits only: epoch seconds as they stand;
// - "HH:MM" or "HH:MM:SS": the next such local time strictly after `now`
//   (today's or tomorrow's);
// - "YYYY-MM-DDTHH:MM[:SS]" (a space may stand for the "T"): local time, or
//   UTC with a trailing "Z", or at a given offset "+HH:MM", "-HH:MM",
//   "+HHMM", "+HH".
// A local time that a daylight-saving change skips counts from the offset
// before the change (02:30 in a one-hour gap is 03:30); one that occurs twice
// is its first occurrence. ErrorKind::invalid_argument naming the accepted
// forms for anything else, an impossible date or time included.
[[nodiscard]] Result<int64_t> parse_alarm_time(std::string_view text, int64_t now);

// The epoch second of a local date and time, by the rule above; nullopt when
// the fields are out of range or the system cannot convert the instant.
std::optional<int64_t> epoch_of_local(int year, int month, int day, int hour, int minute,
                                      int second);

// "2026-12-21 09:00:00 +01:00": the local time at `epoch` with the offset in
// force then; nullopt when the instant cannot be converted.
std::optional<std::string> local_clock_text(int64_t epoch);

// "in 45s", "in 4m", "in 3h 2m", "in 2d 5h" for a future epoch (rounded down
// to the two largest units), "due" for one not later than `now`.
std::string time_until_text(int64_t epoch, int64_t now);

// "45s", "4m 10s", "3h 2m", "2d 5h": an age or delay of `secs` >= 0 seconds.
std::string duration_text(int64_t secs);

// The line "dorv alarm" confirms with: "alarm set for <id> at <local time>
// (in 2h 5m; epoch N)", or for a time not later than `now` "... (that time
// has passed: due now; epoch N)".
std::string alarm_confirmation(std::string_view agent_id, int64_t epoch, int64_t now);

}  // namespace kiv::dorv
