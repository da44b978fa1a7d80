// Process starts timed against a floor: the two in turn, run by run, so that
// a change in the machine's load weighs on both alike, and the p50 and p99
// rows that put them side by side. Not thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "figures.h"
#include "stats.h"

namespace kiv::bench {

struct InTurn {
  Samples system, floor;
};

// Runs `floor` and then `system` (given the run's number) `runs` + 3 times;
// the first three of each only warm the page cache and are not kept. The
// first error of either ends the loop and is returned.
Result<InTurn> time_in_turn_with_floor(long runs, const std::function<Result<double>()>& floor,
                                       const std::function<Result<double>(long)>& system);

// Adds the p50 and p99 rows of `figure`; the p50 row carries the goal that
// the system stays within `goal_ratio` times the floor (none when it is 0).
void add_start_rows(BenchContext& ctx, const std::string& figure, const std::string& name,
                    const InTurn& samples, const std::string& floor_name, double goal_ratio);

}  // namespace kiv::bench
