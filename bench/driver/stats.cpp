/*
 * Computes nearest-rank percentiles and turns numbers into text; format_time scales to a unit and
 * leaves the digits to format_number.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kiv::bench {

double Samples::percentile(double p) const {
  if (values_.empty()) return 0;
  // Sorting a copy keeps values() in the order of adding, at the cost of one sort per call.
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: the smallest value with at least p% of the samples at or
  // below it.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // Of 10 samples, p50 takes rank 5 and p99 rank 10; p = 0 gives rank 0, which must be raised to 1
  // before the subtraction below.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

std::string format_number(double value) {
  char text[64];
  double magnitude = std::fabs(value);
  if (magnitude >= 1000 || magnitude == 0)
    std::snprintf(text, sizeof text, "%.0f", value);
  else if (magnitude >= 100)
    std::snprintf(text, sizeof text, "%.0f", value);
  else if (magnitude >= 10)
    std::snprintf(text, sizeof text, "%.1f", value);
  else if (magnitude >= 1)
    std::snprintf(text, sizeof text, "%.2f", value);
  else
    std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

std::string format_time(double nanos) {
  // The absolute value picks the unit, so -2500 becomes "-2.50 µs".
  double magnitude = std::fabs(nanos);
  if (magnitude >= 1e9) return format_number(nanos / 1e9) + " s";
  if (magnitude >= 1e6) return format_number(nanos / 1e6) + " ms";
  if (magnitude >= 1e3) return format_number(nanos / 1e3) + " µs";
  return format_number(nanos) + " ns";
}

}  // namespace kiv::bench
