// Figure 2: `dorv send` started as a process until its message's EVENT line
// arrives; beside the start of a trivial static executable until its exit.
// Both are started with a plain posix_spawn (see plain_spawn.h), so that the
// floor does not carry the bench's pipes and reader threads.
#include "figures.h"
#include "message_stamp.h"
#include "plain_spawn.h"
#include "proc_stats.h"
#include "start_timing.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFloorTrivial =
    "floor_trivial: a static executable that returns at once, started with posix_spawn until "
    "waitpid returns";

Result<double> send_once(BenchContext& ctx, const BenchHome& home, platform::ChildProcess& listener,
                         long n) {
  (void)wait_until_polling(listener.pid(), 2s);
  PlainCommand send(ctx.spawner.program("dorv"),
                    {"send", "target", "--from", "bench-cli", "id=cli-" + std::to_string(n)}, home,
                    home.dir() / "send.stderr");
  int64_t before = mono_ns();
  auto pid = send.spawn();
  if (!pid) return fail(pid.error());
  for (;;) {
    auto line = read_line_containing(listener, "id=cli-", 10s);
    if (!line) return fail(line.error());
    auto stamp = parse_stamp(*line);
    if (!stamp || stamp->number != n) continue;
    int64_t after = mono_ns();
    auto code = PlainCommand::wait(*pid);
    if (!code) return fail(code.error());
    if (*code != 0) return fail(Error::io("dorv send failed: " + send.stderr_text()));
    if (send.stderr_text().find("sent to") == std::string::npos)
      return fail(Error::invalid_data("dorv send did not go straight: " + send.stderr_text()));
    return static_cast<double>(after - before);
  }
}

}  // namespace

Result<> figure_cli_send(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("cli");
  auto listener = start_listener(ctx.spawner, home, "target", false, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  PlainCommand trivial(ctx.spawner.program("floor_trivial"), {}, home,
                       home.dir() / "trivial.stderr");
  auto samples = time_in_turn_with_floor(
      ctx.config.cli_runs, [&] { return time_start_to_exit(trivial, "floor_trivial"); },
      [&](long n) { return send_once(ctx, home, *listener, n); });
  end_child(*listener);
  if (!samples) return fail(samples.error());
  add_start_rows(ctx, "2", "Command-line send (`dorv send` to EVENT line)", *samples, kFloorTrivial,
                 2.5);
  return {};
}

}  // namespace kiv::bench
