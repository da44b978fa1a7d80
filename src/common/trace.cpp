/*
 * Builds the lines for standard error and hands each, line feed included, to one shared writer,
 * which calls stop when the write fails. The trace switch comes from a value held per thread if
 * there is one, else from the environment. The stamp takes the local time, with UTC as the
 * fallback, and picks its label from the offset alone.
 */
#include "common/trace.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/error.h"
#include "platform/console.h"
#include "platform/env.h"

namespace kiv {

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The whole line goes out in one write, so that lines of several threads
// never mix.
void write_line(const std::string& line) {
  if (auto written = platform::write_stderr(line); !written)
    stop("Failed to write to standard error", written.error().message);
}

std::string coloured(std::string_view colour, std::string_view icon, std::string_view message) {
  std::string line;
  // The 2 is for the space and the line feed: a warning "x" takes 5 + 3 + 1 + 4 + 2 = 15 bytes.
  line.reserve(colour.size() + icon.size() + message.size() + kReset.size() + 2);
  line.append(colour).append(icon).append(" ").append(message).append(kReset).append("\n");
  return line;
}

// The local time now; UTC when the system cannot convert the instant.
platform::LocalTime local_now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  if (auto local = platform::local_time_at(now.time_since_epoch().count())) return *local;
  // Rounding down keeps the rest within one day: 90061 seconds give day 1 and 01:01:01.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  return {.year = int(date.year()),
          .month = int(unsigned(date.month())),
          .day = int(unsigned(date.day())),
          .hour = int(time.hours().count()),
          .minute = int(time.minutes().count()),
          .second = int(time.seconds().count()),
          .utc_offset_secs = 0};
}

bool trace_setting() {
  const auto value = platform::get_env("KIV_TRACE");
  return value && !value->empty() && *value != "0";
}

// The switch fixed for this thread by a TraceSwitchHeld, if any.
thread_local std::optional<bool> t_held_switch;

}  // namespace

// A held false is an answer too: the test is whether a value is held, not what it is.
bool trace_enabled() { return t_held_switch ? *t_held_switch : trace_setting(); }

// The outer value is saved before the body overwrites it; the environment is read afresh even
// inside another hold.
TraceSwitchHeld::TraceSwitchHeld() : outer_(t_held_switch) { t_held_switch = trace_setting(); }

// Puts back the outer value, or none after the outermost hold, so holds must end in reverse order.
TraceSwitchHeld::~TraceSwitchHeld() { t_held_switch = outer_; }

void print_notice(std::string_view icon, std::string_view message) {
  write_line(coloured(kCyan, icon, message));
}

void print_warning(std::string_view message) { write_line(coloured(kRed, kIconWarning, message)); }

void print_plain(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_line(text);
}

void print_trace(std::string_view line) {
  if (trace_enabled()) print_plain(line);
}

std::string pacific_stamp() { return pacific_stamp_of(local_now()); }

std::string pacific_stamp_of(const platform::LocalTime& local) {
  const char* label = "PT";
  if (local.utc_offset_secs == -28800) label = "PST";
  if (local.utc_offset_secs == -25200) label = "PDT";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", local.year, local.month,
                local.day, local.hour, local.minute, local.second, label);
  return text;
}

}  // namespace kiv
