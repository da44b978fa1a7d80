// Figure 2: `dorv send` started as a process until its message's EVENT line
// arrives; beside the start of a trivial static executable until its exit.
#include "figures.h"
#include "message_stamp.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFloorTrivial =
    "floor_trivial: a static executable that returns at once, started until its exit";

// From the start of the process to the end of its standard output, which
// closes when it exits.
Result<double> start_trivial(BenchContext& ctx, const BenchHome& home) {
  int64_t before = mono_ns();
  auto child = ctx.spawner.start(home, "floor_trivial", {});
  if (!child) return fail(child.error());
  if (child->read_stdout_line(10s)) return fail(Error::invalid_data("floor_trivial wrote a line"));
  int64_t after = mono_ns();
  if (child->wait(10s) != 0) return fail(Error::io("floor_trivial did not exit with 0"));
  return static_cast<double>(after - before);
}

Result<double> send_once(BenchContext& ctx, const BenchHome& home, platform::ChildProcess& listener,
                         long n) {
  (void)wait_until_polling(listener.pid(), 2s);
  std::string id = "id=cli-" + std::to_string(n);
  int64_t before = mono_ns();
  auto send = ctx.spawner.start_path(home, ctx.spawner.program("dorv"),
                                     {"send", "target", "--from", "bench-cli", id});
  if (!send) return fail(send.error());
  for (;;) {
    auto line = read_line_containing(listener, "id=cli-", 10s);
    if (!line) return fail(line.error());
    auto stamp = parse_stamp(*line);
    if (!stamp || stamp->number != n) continue;
    int64_t after = mono_ns();
    if (send->wait(10s) != 0) return fail(Error::io("dorv send failed: " + send->stderr_so_far()));
    if (send->stderr_so_far().find("sent to") == std::string::npos)
      return fail(Error::invalid_data("dorv send did not go straight: " + send->stderr_so_far()));
    return static_cast<double>(after - before);
  }
}

}  // namespace

// The two are timed in turn, one run each, so that a change in the machine's
// load weighs on both alike; the first three of each warm the page cache.
Result<> figure_cli_send(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("cli");
  auto listener = start_listener(ctx.spawner, home, "target", false, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  Samples system, floor;
  for (long n = 0; n < ctx.config.cli_runs + 3; ++n) {
    auto trivial = start_trivial(ctx, home);
    if (!trivial) return fail(trivial.error());
    auto sent = send_once(ctx, home, *listener, n);
    if (!sent) return fail(sent.error());
    if (n < 3) continue;
    floor.add(*trivial);
    system.add(*sent);
  }
  end_child(*listener);
  for (double p : {50.0, 99.0}) {
    std::string goal;
    if (p == 50) goal = goal_text("≤ 1.5× floor", system.median() <= 1.5 * floor.median());
    ctx.report.add({"2", "Command-line send (`dorv send` to EVENT line)", "",
                    p == 50 ? "p50" : "p99", Unit::nanoseconds, system.percentile(p),
                    floor.percentile(p), kFloorTrivial, goal, static_cast<long>(system.size())});
  }
  return {};
}

}  // namespace kiv::bench
