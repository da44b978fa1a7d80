// Figure 7: many listeners started at once in one home, until every one is
// registered and idle-ready, and their memory together (PSS and private
// dirty); beside as many floor_server processes started at once until each
// has bound its socket and said so. The warm registry look-up with that many
// rows comes from the in-process loops, the cold one from fig_lookup.cpp.
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "figures.h"
#include "message_stamp.h"
#include "platform/clock.h"
#include "proc_stats.h"
#include "start_timing.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Crowd {
  double start_ns = 0;  // first start to the last one ready
  // All of them together, once ready (smaps_rollup), in KiB.
  double pss_kb = 0, private_dirty_kb = 0, rss_kb = 0;
};

std::string agent_name(long i) { return "agent-" + std::to_string(i); }

// Sums the memory of every child into `crowd`; an error when one cannot be
// read (it ended early, or the system hides smaps_rollup).
Result<> add_memory(const std::vector<platform::ChildProcess>& children, Crowd& crowd) {
  for (const auto& child : children) {
    auto memory = memory_of(child.pid());
    if (!memory)
      return fail(Error::io("cannot read smaps_rollup of " + std::to_string(child.pid())));
    crowd.pss_kb += static_cast<double>(memory->pss_kb);
    crowd.private_dirty_kb += static_cast<double>(memory->private_dirty_kb);
    crowd.rss_kb += static_cast<double>(memory->rss_kb);
  }
  return {};
}

// Waits until every agent has its idle-ready marker, then checks the
// registry; the time of the last marker seen.
Result<int64_t> wait_all_ready(const BenchHome& home, long count) {
  std::set<long> waiting;
  for (long i = 0; i < count; ++i) waiting.insert(i);
  auto deadline = platform::mono_now() + 120s;
  while (!waiting.empty()) {
    if (platform::mono_now() >= deadline)
      return fail(Error::timed_out(std::to_string(waiting.size()) + " of " + std::to_string(count) +
                                   " listeners never became idle-ready, " +
                                   agent_name(*waiting.begin()) + " among them"));
    std::erase_if(waiting, [&](long i) {
      std::error_code ec;
      return fs::exists(home.idle_marker(agent_name(i)), ec);
    });
    if (!waiting.empty()) std::this_thread::sleep_for(500us);
  }
  int64_t ready = mono_ns();
  auto rows = list_agents(home.engine_home());
  if (!rows) return fail(Error::io("cannot read the registry: " + rows.error().message));
  std::set<std::string> registered;
  for (const auto& row : *rows) registered.insert(row.id);
  for (long i = 0; i < count; ++i)
    if (!registered.contains(agent_name(i)))
      return fail(Error::not_found(agent_name(i) + " is idle-ready but not registered"));
  return ready;
}

Result<Crowd> start_listeners(BenchContext& ctx, long round, long count) {
  auto home = ctx.spawner.new_home("many-" + std::to_string(count) + "-" + std::to_string(round));
  std::vector<platform::ChildProcess> children;
  int64_t start = mono_ns();
  for (long i = 0; i < count; ++i) {
    auto child =
        ctx.spawner.start(home, "bench_listener",
                          {agent_name(i), std::to_string(ctx.config.poll_ms), "no-keepalive"});
    if (!child) return fail(child.error());
    children.push_back(std::move(*child));
  }
  auto ready = wait_all_ready(home, count);
  if (!ready) return fail(ready.error());
  Crowd crowd{static_cast<double>(*ready - start)};
  std::this_thread::sleep_for(200ms);  // past the first turn
  KIV_TRY(add_memory(children, crowd));
  for (auto& child : children) child.kill();
  for (auto& child : children) (void)child.wait(5s);
  return crowd;
}

Result<Crowd> start_floors(BenchContext& ctx, long round, long count) {
  auto home =
      ctx.spawner.new_home("many-floor-" + std::to_string(count) + "-" + std::to_string(round));
  std::vector<platform::ChildProcess> children;
  int64_t start = mono_ns();
  for (long i = 0; i < count; ++i) {
    auto child = ctx.spawner.start(home, "floor_server", {std::to_string(ctx.config.poll_ms)});
    if (!child) return fail(child.error());
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto line = child.read_stdout_line(60s);
    if (!line || !line->starts_with("listening "))
      return fail(Error::io("a floor_server did not start"));
  }
  Crowd crowd{static_cast<double>(mono_ns() - start)};
  std::this_thread::sleep_for(200ms);
  KIV_TRY(add_memory(children, crowd));
  for (auto& child : children) end_child(child);
  return crowd;
}

// The median of one field over the rounds.
double median_of(const std::vector<Crowd>& rounds, double Crowd::*field) {
  Samples samples;
  for (const auto& round : rounds) samples.add(round.*field);
  return samples.median();
}

}  // namespace

// One listener started at a time, exec to registered and idle-ready, beside
// one floor_server until it has bound and said so, in turn.
Result<> add_single_start_rows(BenchContext& ctx) {
  InTurn samples;
  for (long r = 0; r < ctx.config.single_starts + 3; ++r) {
    auto floor = start_floors(ctx, r, 1);
    if (!floor) return fail(floor.error());
    auto one = start_listeners(ctx, r, 1);
    if (!one) return fail(one.error());
    if (r < 3) continue;  // warms the page cache
    samples.floor.add(floor->start_ns);
    samples.system.add(one->start_ns);
  }
  add_start_rows(ctx, "7", "One listener started: exec to registered and idle-ready", samples,
                 "one floor_server started until it has bound its socket and said so", 0);
  return {};
}

Result<> figure_many_agents(BenchContext& ctx) {
  KIV_TRY(add_single_start_rows(ctx));
  std::vector<Crowd> crowds, floors;
  for (long r = 0; r < ctx.config.agent_rounds; ++r) {
    auto floor = start_floors(ctx, r, ctx.config.agents);
    if (!floor) return fail(floor.error());
    floors.push_back(*floor);
    auto crowd = start_listeners(ctx, r, ctx.config.agents);
    if (!crowd) return fail(crowd.error());
    crowds.push_back(*crowd);
  }
  std::string n = std::to_string(ctx.config.agents);
  std::string rounds = "median of " + std::to_string(ctx.config.agent_rounds);
  std::string floor_name = n + " floor_server processes started at once, each bound and announced";
  auto add = [&](const std::string& name, const std::string& statistic, Unit unit,
                 double Crowd::*field) {
    ctx.report.add({"7", name, "", statistic, unit, median_of(crowds, field),
                    median_of(floors, field), floor_name, "", ctx.config.agent_rounds});
  };
  add(n + " listeners started at once: all registered and idle-ready", rounds, Unit::nanoseconds,
      &Crowd::start_ns);
  add("Memory of the " + n + " listeners together (PSS)", rounds + "; smaps_rollup",
      Unit::kilobytes, &Crowd::pss_kb);
  add("Private dirty memory of the " + n + " listeners together", rounds + "; smaps_rollup",
      Unit::kilobytes, &Crowd::private_dirty_kb);
  // The same per listener (floor: per floor_server).
  const double count = static_cast<double>(ctx.config.agents);
  for (auto [name, field] : {std::pair{"PSS", &Crowd::pss_kb},
                             std::pair{"Private dirty memory", &Crowd::private_dirty_kb}}) {
    const double each = median_of(crowds, field) / count;
    const std::string goal =
        field == &Crowd::pss_kb ? goal_text("≤ 300 KiB per listener", each <= 300) : "";
    ctx.report.add({"7", std::string(name) + " per listener, of " + n + " started at once", "",
                    rounds + "; smaps_rollup", Unit::kilobytes, each,
                    median_of(floors, field) / count, "per floor_server, of " + n, goal,
                    ctx.config.agent_rounds});
  }
  ctx.report.details()["many_agents_rss_kb"] = {{"listeners", median_of(crowds, &Crowd::rss_kb)},
                                                {"floor", median_of(floors, &Crowd::rss_kb)}};
  auto per_op = micro_samples(ctx, "BM_RegistryLookupPerOperation");
  auto kept = micro_samples(ctx, "BM_RegistryLookupKeptConnection");
  if (!per_op) return fail(per_op.error());
  if (!kept) return fail(kept.error());
  ctx.report.add(
      {"7", "Registry look-up with 100 rows, warm (connection per look-up, in one process)", "",
       "median of " + std::to_string(per_op->size()) + " repetitions", Unit::nanoseconds,
       per_op->median(), kept->median(), "the same SELECT on one kept connection (micro_bench)", "",
       static_cast<long>(per_op->size())});
  return add_cold_lookup_rows(ctx);
}

}  // namespace kiv::bench
