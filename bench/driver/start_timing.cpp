/*
 * Collects paired timings of a floor and a system, then turns them into report rows. The loop adds
 * to both sample sets in step, so they end with equal sizes and the system's count serves for both
 * in a row.
 */
#include "start_timing.h"

#include <sstream>

namespace kiv::bench {

Result<InTurn> time_in_turn_with_floor(long runs, const std::function<Result<double>()>& floor,
                                       const std::function<Result<double>(long)>& system) {
  InTurn samples;
  // The number passed on counts the warm-up too: with `runs` 10, `system` sees 0 to 12 and 3 to 12
  // are kept.
  for (long n = 0; n < runs + 3; ++n) {
    auto bare = floor();
    if (!bare) return fail(bare.error());
    auto full = system(n);
    if (!full) return fail(full.error());
    if (n < 3) continue;
    samples.floor.add(*bare);
    samples.system.add(*full);
  }
  return samples;
}

void add_start_rows(BenchContext& ctx, const std::string& figure, const std::string& name,
                    const InTurn& samples, const std::string& floor_name, double goal_ratio) {
  for (double p : {50.0, 99.0}) {
    std::string goal;
    // With a ratio of 1.5 and a floor median of 2 ms, a system median up to 3 ms meets the goal.
    if (p == 50 && goal_ratio > 0)
      goal = goal_text("≤ " + (std::ostringstream() << goal_ratio).str() + "× floor",
                       samples.system.median() <= goal_ratio * samples.floor.median());
    ctx.report.add({figure, name, "", p == 50 ? "p50" : "p99", Unit::nanoseconds,
                    samples.system.percentile(p), samples.floor.percentile(p), floor_name, goal,
                    static_cast<long>(samples.system.size())});
  }
}

}  // namespace kiv::bench
