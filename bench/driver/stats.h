// Samples of one measurement and the figures quoted from them.
//
// Values are plain doubles in the unit the caller chose (nanoseconds for
// times). Percentiles use the nearest rank. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv::bench {

class Samples {
 public:
  void add(double value) { values_.push_back(value); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // The nearest-rank percentile, p in [0, 100]; 0 for no samples.
  double percentile(double p) const;
  double median() const { return percentile(50); }
  double max() const { return percentile(100); }
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<double> values_;
};

// A time in nanoseconds as text with three significant digits and a unit
// that keeps the number between 1 and 1000: "84.2 µs", "2.51 ms", "1.20 s".
std::string format_time(double nanos);
// A number with three significant digits ("0.0423", "12.5", "4810").
std::string format_number(double value);

}  // namespace kiv::bench
