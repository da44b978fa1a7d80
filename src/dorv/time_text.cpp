/*
 * Converts between the time texts of the command line and epoch seconds or periods. The small
 * parsers return nullopt for text that does not fit, and the public parse functions turn that into
 * an error naming the option and its accepted forms. Calendar arithmetic is done here on day
 * numbers, while the machine's time zone enters only through platform::local_time_at. That call
 * maps an instant to local fields, so epoch_of_local finds the opposite direction by trying
 * offsets and checking what each candidate shows.
 */
#include "dorv/time_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/local_time.h"

namespace kiv::dorv {

namespace {

constexpr int64_t kDay = 86400;

const std::string kDelayForms = "a delay such as 90, 90s, 10m, 2h or 1h30m";
const std::string kPeriodForms = "a period such as 90s, 10m, 2h, 1h30m or 1d";
const std::string kTimeForms =
    "epoch seconds, HH:MM (the next such local time), or a date and time such as "
    "2026-12-21T09:00 (local) or 2026-12-21T09:00+01:00";

Error expected(const std::string& option, const std::string& forms, std::string_view got) {
  return Error::invalid_argument(option + " expects " + forms + ", not \"" + std::string(got) +
                                 "\"");
}

// Empty text is not a number, so an empty alarm time gets the error that lists the forms, not the
// one about size.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The digit check comes first because from_chars would accept a leading minus sign. A value beyond
// int64_t also gives nullopt, so callers that want to tell overflow from bad characters must check
// all_digits themselves.
std::optional<int64_t> number_of(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to the proleptic Gregorian date (any year).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the year. 1970-01-01 becomes year 1969, day 306 of a year that starts in March.
  y -= m <= 2;
  // Integer division rounds toward zero; subtracting 399 first makes it round down for negative
  // years, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, but the sum wraps back to m - 3, so March is month
  // 0 and January month 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int year;
  int month;
  int day;
};

// The inverse of days_from_civil, with the same years starting in March. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, hence January 1; the year is 369 + 1600, plus 1 because the
// month is January or February.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2)), static_cast<int>(m),
          static_cast<int>(d)};
}

bool valid_date(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  // February has 29 here so that the length check lets the leap day through; the leap rule below
  // then decides. 2000-02-29 is valid, 1900-02-29 is not.
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

bool valid_clock(int hour, int minute, int second) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// The fields as if they were UTC.
int64_t as_if_utc(int year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDay +
         int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

// Whether the local clock reads exactly these fields at `epoch`. This is the proof epoch_of_local
// needs that a guessed offset was really in force at that instant.
bool shows(int64_t epoch, int year, int month, int day, int hour, int minute, int second) {
  auto local = platform::local_time_at(epoch);
  return local && local->year == year && local->month == month && local->day == day &&
         local->hour == hour && local->minute == minute && local->second == second;
}

// Reads exactly `width` digits at `pos`.
std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t width) {
  // substr would silently shorten a read at the end of the text, so a missing digit has to be
  // caught here. The callers ask for at most 4 digits, so the value fits an int.
  if (pos + width > text.size()) return std::nullopt;
  auto value = number_of(text.substr(pos, width));
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

struct ClockFields {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "HH:MM" or "HH:MM:SS" (the hour may have one digit).
std::optional<ClockFields> parse_clock(std::string_view text) {
  auto colon = text.find(':');
  // A colon after the second position means this is no bare clock. An ISO date and time therefore
  // fails here, and parse_alarm_time goes on to parse_iso.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  auto hour = fixed_digits(text, 0, colon);
  auto minute = fixed_digits(text, colon + 1, 2);
  if (!hour || !minute) return std::nullopt;
  ClockFields clock{*hour, *minute, 0};
  // The index just behind the minutes. In "9:05" it is 4, the end of the text; in "09:05:30" it is
  // 5, where a colon and exactly two digits must finish the text.
  std::size_t rest = colon + 3;
  if (rest < text.size()) {
    auto second = text[rest] == ':' ? fixed_digits(text, rest + 1, 2) : std::nullopt;
    if (!second || rest + 3 != text.size()) return std::nullopt;
    clock.second = *second;
  }
  if (!valid_clock(clock.hour, clock.minute, clock.second)) return std::nullopt;
  return clock;
}

// "Z", "+HH:MM", "+HHMM" or "+HH" (or with "-") as seconds east of UTC.
std::optional<int64_t> parse_offset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  auto hours = fixed_digits(text, 1, 2);
  // Starts at 0 for the form with hours alone. The length selects the form, and a length that fits
  // none clears the value so that the check below rejects it.
  std::optional<int> minutes = 0;
  if (text.size() == 6 && text[3] == ':')
    minutes = fixed_digits(text, 4, 2);
  else if (text.size() == 5)
    minutes = fixed_digits(text, 3, 2);
  else if (text.size() != 3)
    minutes = std::nullopt;
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // "-0530" gives 18000 + 1800 = 19800, returned as -19800.
  int64_t secs = *hours * 3600 + *minutes * 60;
  return text[0] == '-' ? -secs : secs;
}

// "YYYY-MM-DD" "T" or " " clock [offset].
std::optional<int64_t> parse_iso(std::string_view text) {
  // The length check comes first because it keeps the indexed reads that follow within the text.
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' '))
    return std::nullopt;
  auto year = fixed_digits(text, 0, 4);
  auto month = fixed_digits(text, 5, 2);
  auto day = fixed_digits(text, 8, 2);
  if (!year || !month || !day || !valid_date(*year, *month, *day)) return std::nullopt;
  auto rest = text.substr(11);
  // The search covers only the part behind the date, whose own hyphens would otherwise pass for
  // the sign of an offset.
  auto zone_at = rest.find_first_of("Zz+-");
  auto clock = parse_clock(rest.substr(0, zone_at));
  if (!clock) return std::nullopt;
  if (zone_at == std::string_view::npos)
    return epoch_of_local(*year, *month, *day, clock->hour, clock->minute, clock->second);
  auto offset = parse_offset(rest.substr(zone_at));
  if (!offset) return std::nullopt;
  // An offset east of UTC means the local clock is ahead, so it is subtracted: 09:00+01:00 is
  // 08:00 UTC.
  return as_if_utc(*year, *month, *day, clock->hour, clock->minute, clock->second) - *offset;
}

// The next local `clock` strictly after `now`: today's, else tomorrow's.
std::optional<int64_t> next_local_clock(const ClockFields& clock, int64_t now) {
  auto today = platform::local_time_at(now);
  if (!today) return std::nullopt;
  int64_t days = days_from_civil(today->year, static_cast<unsigned>(today->month),
                                 static_cast<unsigned>(today->day));
  // Steps by calendar day instead of adding 86400 seconds, because a day with a clock change is
  // not that long. civil_from_days carries the step over month and year ends.
  for (int64_t ahead = 0; ahead <= 1; ++ahead) {
    Civil date = civil_from_days(days + ahead);
    auto epoch =
        epoch_of_local(date.year, date.month, date.day, clock.hour, clock.minute, clock.second);
    // Strictly later: at exactly 09:00:00, "09:00" means tomorrow.
    if (epoch && *epoch > now) return epoch;
  }
  return std::nullopt;
}

struct UnitsRead {
  int64_t secs = 0;
  // parse_period uses this to tell "1d" from "24h". Bare digits leave it false.
  bool only_first_unit = false;  // the text used the table's first unit alone
};

// Bare digits (seconds), or a number with a unit for each unit of `units`,
// in the table's order, each at most once ("1h30m").
template <std::size_t N>
Result<UnitsRead> parse_units(std::string_view text,
                              const std::array<std::pair<char, int64_t>, N>& units,
                              const std::string& option, const std::string& forms) {
  if (auto secs = number_of(text)) return UnitsRead{*secs, false};
  // The loop below would not run for empty text and would return zero seconds as if it had been
  // written.
  if (text.empty()) return fail(expected(option, forms, text));
  UnitsRead read;
  std::size_t pos = 0;
  std::size_t unit = 0;
  bool others = false;
  while (pos < text.size()) {
    std::size_t digits_end = pos;
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
      ++digits_end;
    auto value = number_of(text.substr(pos, digits_end - pos));
    // `unit` only moves forward, which enforces both the order and the single use of each unit. In
    // "30m1h" the search for "h" starts behind "m" and runs off the table, which is an error.
    while (unit < units.size() && digits_end < text.size() && units[unit].first != text[digits_end])
      ++unit;
    // Covers a unit without a number ("h"), a last number without a unit ("1h30") and a unit that
    // is unknown, repeated or out of order.
    if (!value || digits_end == text.size() || unit == units.size())
      return fail(expected(option, forms, text));
    int64_t part = 0;
    // Both the product and the running sum are checked. "1h30m" adds 3600 and then 30 * 60, giving
    // 5400.
    if (__builtin_mul_overflow(*value, units[unit].second, &part) ||
        __builtin_add_overflow(read.secs, part, &read.secs))
      return fail(Error::invalid_argument(option + " is too large: \"" + std::string(text) + "\""));
    others = others || unit > 0;
    ++unit;
    pos = digits_end + 1;
  }
  read.only_first_unit = !others;
  return read;
}

void append_unit(std::string& out, int64_t value, char unit) {
  if (!out.empty()) out += ' ';
  out += std::to_string(value);
  out += unit;
}

}  // namespace

Result<int64_t> parse_delay(std::string_view text) {
  static constexpr std::array<std::pair<char, int64_t>, 3> kUnits{
      {{'h', 3600}, {'m', 60}, {'s', 1}}};
  KIV_TRY_ASSIGN(auto parsed, parse_units(text, kUnits, "--in", kDelayForms));
  return parsed.secs;
}

Result<AlarmPeriod> parse_period(std::string_view text) {
  static constexpr std::array<std::pair<char, int64_t>, 4> kUnits{
      {{'d', kDay}, {'h', 3600}, {'m', 60}, {'s', 1}}};
  KIV_TRY_ASSIGN(auto parsed, parse_units(text, kUnits, "--every", kPeriodForms));
  // A delay of zero is accepted by parse_delay, but a period of zero is refused, "0d" included.
  if (parsed.secs == 0) return fail(expected("--every", kPeriodForms, text));
  // "2d" stays a count of 2 days, while "48h" and "1d12h" become seconds. The division is exact
  // because only the day unit contributed.
  if (parsed.only_first_unit) return AlarmPeriod{parsed.secs / kDay, AlarmPeriod::Unit::days};
  return AlarmPeriod{parsed.secs, AlarmPeriod::Unit::seconds};
}

Result<int64_t> parse_alarm_time(std::string_view text, int64_t now) {
  if (all_digits(text)) {
    if (auto epoch = number_of(text)) return *epoch;
    // Digits alone that do not parse can only be out of range, so the error says that instead of
    // listing the forms.
    return fail(Error::invalid_argument("--at is too large: \"" + std::string(text) + "\""));
  }
  std::optional<int64_t> epoch;
  if (auto clock = parse_clock(text))
    epoch = next_local_clock(*clock, now);
  else
    epoch = parse_iso(text);
  if (!epoch) return fail(expected("--at", kTimeForms, text));
  return *epoch;
}

std::optional<int64_t> epoch_of_local(int year, int month, int day, int hour, int minute,
                                      int second) {
  if (!valid_date(year, month, day) || !valid_clock(hour, minute, second)) return std::nullopt;
  const int64_t fields = as_if_utc(year, month, day, hour, minute, second);
  // The offsets a day either side: a daylight-saving change between them
  // gives the two candidates; the earlier matching instant wins.
  std::vector<int64_t> offsets;
  // The order matters: the offset from the day before is pushed first, and the fallback for a
  // skipped time takes the front.
  for (int64_t probe : {fields - kDay, fields + kDay})
    if (auto local = platform::local_time_at(probe)) offsets.push_back(local->utc_offset_secs);
  if (offsets.empty()) return std::nullopt;
  // Say the clock goes back from +02:00 to +01:00: 02:30 has the candidates 00:30 and 01:30 UTC,
  // both show 02:30, and the earlier is kept. If it goes forward from +01:00 to +02:00 past 02:30,
  // neither candidate shows it, and the offset before the change gives 01:30 UTC, which reads
  // 03:30.
  std::optional<int64_t> best;
  for (int64_t offset : offsets) {
    int64_t candidate = fields - offset;
    if (shows(candidate, year, month, day, hour, minute, second) && (!best || candidate < *best))
      best = candidate;
  }
  // A skipped local time: read with the offset before the change.
  if (!best) best = fields - offsets.front();
  if (!platform::local_time_at(*best)) return std::nullopt;
  return best;
}

// Moves the date and keeps the clock reading, so across a clock change the result differs from
// adding 86400 seconds per day.
std::optional<int64_t> same_local_time_days_later(int64_t epoch, int64_t days) {
  auto local = platform::local_time_at(epoch);
  if (!local) return std::nullopt;
  int64_t day = days_from_civil(local->year, static_cast<unsigned>(local->month),
                                static_cast<unsigned>(local->day));
  // Beyond year 9999 no date is valid anyway.
  if (days > 4'000'000 || days < -4'000'000) return std::nullopt;
  // The limit on `days` above keeps this sum and the int year in range; a year outside 1 to 9999
  // is then refused by epoch_of_local.
  Civil date = civil_from_days(day + days);
  return epoch_of_local(date.year, date.month, date.day, local->hour, local->minute, local->second);
}

std::optional<std::string> local_clock_text(int64_t epoch) {
  auto local = platform::local_time_at(epoch);
  if (!local) return std::nullopt;
  int64_t offset = local->utc_offset_secs;
  // Taken before the division, since an offset of less than an hour west, such as -1800, has an
  // hour part of 0 and would lose its sign.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", local->year,
                local->month, local->day, local->hour, local->minute, local->second, sign,
                static_cast<int>(offset / 3600), static_cast<int>(offset % 3600 / 60));
  return std::string(text);
}

std::string duration_text(int64_t secs) {
  if (secs < 0) secs = 0;
  static constexpr std::array<std::pair<int64_t, char>, 4> kUnits{
      {{kDay, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}};
  std::string out;
  // Counts places from the first unit that is not zero, including a zero in second place. 3605
  // seconds therefore gives "1h", not "1h 5s".
  int shown = 0;
  for (auto [size, unit] : kUnits) {
    int64_t value = secs / size;
    if (value == 0 && shown == 0) continue;
    if (value != 0) append_unit(out, value, unit);
    secs %= size;
    if (++shown == 2) break;
  }
  return out.empty() ? "0s" : out;
}

std::string time_until_text(int64_t epoch, int64_t now) {
  if (epoch <= now) return "due";
  return "in " + duration_text(epoch - now);
}

std::string alarm_confirmation(std::string_view agent_id, int64_t epoch, int64_t now) {
  // If the instant cannot be converted to local time, the line still names it by its epoch number.
  std::string when = local_clock_text(epoch).value_or("epoch " + std::to_string(epoch));
  std::string delay = epoch <= now ? "that time has passed: due now" : time_until_text(epoch, now);
  return "alarm set for " + std::string(agent_id) + " at " + when + " (" + delay + "; epoch " +
         std::to_string(epoch) + ")";
}

}  // namespace kiv::dorv
