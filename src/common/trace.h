// The console services: the trace switch, the coloured notice and warning
// lines and the plain diagnostic lines on standard error, and the Pacific
// stamp.
//
// Every line is written as one piece under the process's standard-error lock.
// A write to standard error that fails stops with "Failed to write to standard
// error". Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace kiv {

inline constexpr std::string_view kIconCheck = "\u2713";    // ✓
inline constexpr std::string_view kIconCross = "\u2716";    // ✖
inline constexpr std::string_view kIconWarning = "\u26A0";  // ⚠

// KIV_TRACE is set, valid, not empty and not "0". Read at every call, except
// on a thread that holds a TraceSwitchHeld.
bool trace_enabled();

// For its life, trace_enabled() on the creating thread answers what KIV_TRACE
// said when it was made, without reading the environment again: a listener's
// loop holds one, so that its turns read no environment. Nests; made and
// destroyed on one thread.
class TraceSwitchHeld {
 public:
  TraceSwitchHeld();
  ~TraceSwitchHeld();
  TraceSwitchHeld(const TraceSwitchHeld&) = delete;
  TraceSwitchHeld& operator=(const TraceSwitchHeld&) = delete;

 private:
  std::optional<bool> outer_;
};

// ESC[36m icon, space, message, ESC[0m, line feed.
void print_notice(std::string_view icon, std::string_view message);
// ESC[31m ⚠, space, message, ESC[0m, line feed.
void print_warning(std::string_view message);
// The line and a line feed, uncoloured.
void print_plain(std::string_view line);
// The line and a line feed, only when trace_enabled() says so at this moment.
void print_trace(std::string_view line);

// Local "%Y-%m-%d %H:%M:%S", a space and "PST" (offset -28800), "PDT" (-25200)
// or "PT" (any other offset).
std::string pacific_stamp();
// The same for a given local time; the label chosen from its offset alone.
std::string pacific_stamp_of(const platform::LocalTime& local);

}  // namespace kiv
