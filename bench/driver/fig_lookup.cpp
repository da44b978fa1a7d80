// Figure 7's cold look-up: one registry look-up in a fresh process
// (bench_lookup, the engine's lookup_address) beside a fresh static process
// that opens the registry with SQLite alone, selects and closes
// (floor_lookup). The registry holds 100 rows, one of them a live listener's,
// so that whatever that listener keeps open is there as it is for a sender.
#include "common/registry.h"
#include "figures.h"
#include "plain_spawn.h"
#include "start_timing.h"

namespace kiv::bench {

namespace {

constexpr long kRegistryRows = 100;

constexpr const char* kFloorLookup =
    "floor_lookup: a fresh static process opens the registry read-only with SQLite, selects the "
    "row, closes; both started with posix_spawn until waitpid returns";

Result<> fill_registry(const BenchHome& home) {
  for (long i = 1; i < kRegistryRows; ++i)
    if (auto done = register_agent("agent-" + std::to_string(i),
                                   "127.0.0.1:" + std::to_string(40000 + i), home.engine_home());
        !done)
      return fail(Error::io("cannot fill the registry: " + done.error().message));
  return {};
}

}  // namespace

Result<> add_cold_lookup_rows(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("lookup");
  auto listener = start_listener(ctx.spawner, home, "target", true, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  KIV_TRY(fill_registry(home));
  PlainCommand system(ctx.spawner.program("bench_lookup"), {home.dorvery().string(), "target"},
                      home, home.dir() / "lookup.stderr");
  PlainCommand floor(ctx.spawner.program("floor_lookup"),
                     {(home.dorvery() / ".registry").string(), "target"}, home,
                     home.dir() / "floor.stderr");
  auto samples = time_in_turn_with_floor(
      ctx.config.cli_runs, [&] { return time_start_to_exit(floor, "floor_lookup"); },
      [&](long) { return time_start_to_exit(system, "bench_lookup"); });
  end_child(*listener);
  if (!samples) return fail(samples.error());
  add_start_rows(ctx, "7", "Registry look-up with 100 rows, cold (a fresh bench_lookup process)",
                 *samples, kFloorLookup, 1.15);
  return {};
}

}  // namespace kiv::bench
