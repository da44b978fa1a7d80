// Figure 9: `dorv hook tool`, the PostToolUse nudge that runs after every
// tool call of a session, when nothing waits for the session's agent: the
// hook started with its JSON on standard input until its exit; beside the
// start of a trivial static executable with standard input piped the same
// way. The agent's listener runs and its spool exists (one message taken
// already), so the hook does all it does on a quiet turn: finds the session's
// agent and looks at the spool's files without opening the database.
#include <chrono>
#include <thread>

#include "children.h"
#include "common/spool.h"
#include "dorv/session_record.h"
#include "figures.h"
#include "message_stamp.h"
#include "proc_stats.h"
#include "start_timing.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFloorPiped =
    "floor_trivial: a static executable that returns at once, started with standard input "
    "piped (one JSON line written, then closed) until it has exited";
constexpr const char* kHookInput =
    R"({"session_id":"bench-hook","hook_event_name":"PostToolUse","tool_name":"Bash"})"
    "\n";

Result<double> run_piped(BenchContext& ctx, const BenchHome& home, std::string_view program,
                         const std::vector<std::string>& args) {
  int64_t before = mono_ns();
  auto child = ctx.spawner.start(home, program, args, true);
  if (!child) return fail(child.error());
  (void)child->write_stdin(kHookInput);
  child->close_stdin();
  auto code = child->wait(10s);
  int64_t after = mono_ns();
  if (!code) return fail(Error::io(std::string(program) + " did not end within 10 s"));
  if (*code != 0)
    return fail(Error::io(std::string(program) + " exited with " + std::to_string(*code)));
  if (!child->stdout_so_far().empty())
    return fail(Error::invalid_data("dorv hook tool printed a nudge with nothing waiting"));
  return static_cast<double>(after - before);
}

}  // namespace

Result<> figure_hook_tool(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("hook");
  auto listener = start_listener(ctx.spawner, home, "target", false, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  Home kiv_home{home.kiv_home()};
  if (auto written = dorv::write_session_record(kiv_home, {{"bench-hook", 0}, "target"}); !written)
    return fail(written.error());
  // A spool that has held a message, which the agent has read.
  if (auto spooled = spool_message("target", "bench", "read already", kiv_home); !spooled)
    return fail(spooled.error());
  if (auto taken = take_pending_messages("target", kiv_home); !taken) return fail(taken.error());
  // The first look stamps the spool's files; file times within a few
  // seconds of a look are not trusted to show every write.
  std::this_thread::sleep_for(4s);
  if (auto first = run_piped(ctx, home, "dorv", {"hook", "tool"}); !first)
    return fail(first.error());
  auto samples = time_in_turn_with_floor(
      ctx.config.cli_runs, [&] { return run_piped(ctx, home, "floor_trivial", {}); },
      [&](long) {
        return run_piped(ctx, home, "dorv", {"hook", "tool"});
      });
  end_child(*listener);
  if (!samples) return fail(samples.error());
  add_start_rows(ctx, "9", "PostToolUse nudge, nothing waiting (`dorv hook tool` to exit)",
                 *samples, kFloorPiped, 2.5);
  return {};
}

}  // namespace kiv::bench
