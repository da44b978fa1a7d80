// Figure 7: many listeners started at once in one home, until every one is
// registered and idle-ready, and their resident memory together; beside as
// many floor_server processes started at once until each has bound its
// socket and said so. The registry look-up with that many rows comes from
// the in-process loops.
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "figures.h"
#include "message_stamp.h"
#include "platform/clock.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Crowd {
  double start_ns = 0;  // first start to the last one ready
  double rss_kb = 0;    // all of them together, once ready
};

std::string agent_name(long i) { return "agent-" + std::to_string(i); }

double total_rss(const std::vector<platform::ChildProcess>& children) {
  double total = 0;
  for (const auto& child : children)
    total += static_cast<double>(resident_kb(child.pid()).value_or(0));
  return total;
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
  auto rows = list_agents(home.dorvery());
  if (!rows) return fail(Error::io("cannot read the registry: " + rows.error().message));
  std::set<std::string> registered;
  for (const auto& row : *rows) registered.insert(row.id);
  for (long i = 0; i < count; ++i)
    if (!registered.contains(agent_name(i)))
      return fail(Error::not_found(agent_name(i) + " is idle-ready but not registered"));
  return ready;
}

Result<Crowd> start_listeners(BenchContext& ctx, long round) {
  auto home = ctx.spawner.new_home("many-" + std::to_string(round));
  std::vector<platform::ChildProcess> children;
  int64_t start = mono_ns();
  for (long i = 0; i < ctx.config.agents; ++i) {
    auto child =
        ctx.spawner.start(home, "bench_listener",
                          {agent_name(i), std::to_string(ctx.config.poll_ms), "no-keepalive"});
    if (!child) return fail(child.error());
    children.push_back(std::move(*child));
  }
  auto ready = wait_all_ready(home, ctx.config.agents);
  if (!ready) return fail(ready.error());
  Crowd crowd{static_cast<double>(*ready - start), 0};
  std::this_thread::sleep_for(200ms);  // past the first turn
  crowd.rss_kb = total_rss(children);
  for (auto& child : children) child.kill();
  for (auto& child : children) (void)child.wait(5s);
  return crowd;
}

Result<Crowd> start_floors(BenchContext& ctx, long round) {
  auto home = ctx.spawner.new_home("many-floor-" + std::to_string(round));
  std::vector<platform::ChildProcess> children;
  int64_t start = mono_ns();
  for (long i = 0; i < ctx.config.agents; ++i) {
    auto child = ctx.spawner.start(home, "floor_server", {std::to_string(ctx.config.poll_ms)});
    if (!child) return fail(child.error());
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto line = child.read_stdout_line(60s);
    if (!line || !line->starts_with("listening "))
      return fail(Error::io("a floor_server did not start"));
  }
  Crowd crowd{static_cast<double>(mono_ns() - start), 0};
  std::this_thread::sleep_for(200ms);
  crowd.rss_kb = total_rss(children);
  for (auto& child : children) end_child(child);
  return crowd;
}

}  // namespace

Result<> figure_many_agents(BenchContext& ctx) {
  Samples start, rss, floor_start, floor_rss;
  for (long r = 0; r < ctx.config.agent_rounds; ++r) {
    auto floor = start_floors(ctx, r);
    if (!floor) return fail(floor.error());
    floor_start.add(floor->start_ns);
    floor_rss.add(floor->rss_kb);
    auto crowd = start_listeners(ctx, r);
    if (!crowd) return fail(crowd.error());
    start.add(crowd->start_ns);
    rss.add(crowd->rss_kb);
  }
  std::string n = std::to_string(ctx.config.agents);
  std::string rounds = "median of " + std::to_string(ctx.config.agent_rounds);
  std::string floor_name = n + " floor_server processes started at once, each bound and announced";
  ctx.report.add({"7", n + " listeners started at once: all registered and idle-ready", "", rounds,
                  Unit::nanoseconds, start.median(), floor_start.median(), floor_name, "",
                  ctx.config.agent_rounds});
  ctx.report.add({"7", "Resident memory of the " + n + " listeners together", "", rounds,
                  Unit::kilobytes, rss.median(), floor_rss.median(), floor_name, "",
                  ctx.config.agent_rounds});
  auto per_op = micro_samples(ctx, "BM_RegistryLookupPerOperation");
  auto kept = micro_samples(ctx, "BM_RegistryLookupKeptConnection");
  if (!per_op) return fail(per_op.error());
  if (!kept) return fail(kept.error());
  ctx.report.add({"7", "Registry look-up with 100 rows (connection per look-up)", "",
                  "median of " + std::to_string(per_op->size()) + " repetitions", Unit::nanoseconds,
                  per_op->median(), kept->median(),
                  "the same SELECT on one kept connection (micro_bench)", "",
                  static_cast<long>(per_op->size())});
  return {};
}

}  // namespace kiv::bench
