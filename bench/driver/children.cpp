/*
 * Starts the benchmark's child processes in homes of their own and waits on what they do. A home
 * supplies the child's environment and working directory, and the spawner combines these with a
 * program path, starts the process and logs its pid. Starting a listener adds a wait on its home's
 * files and registry, so a caller gets the child back only once it can be sent to. Failures come
 * back as error results that carry the child's standard error where there is a child to ask.
 */
#include "children.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/registry.h"
#include "platform/clock.h"

namespace kiv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Variables that would lead a child to another home, a trace, a plug-in list
// or a hand-off.
bool steers_engine(const std::string& name) {
  static const std::vector<std::string> names{"HOME",         "KIV_HOME",      "USERPROFILE",
                                              "LOCALAPPDATA", "XDG_DATA_HOME", "KIV_TRACE"};
  return std::find(names.begin(), names.end(), name) != names.end() || name.starts_with("DORV_") ||
         name.starts_with("KIV_");
}

void log_pid(const fs::path& pid_log, uint32_t pid) {
  std::ofstream out(pid_log, std::ios::app);
  out << pid << '\n';
}

}  // namespace

BenchHome::BenchHome(fs::path dir) : dir_(std::move(dir)) {}

std::vector<platform::EnvPair> BenchHome::environment() const {
  auto env = platform::environment();
  // Inherited HOME and KIV_HOME go first, so that the two entries added below are the only ones of
  // those names.
  std::erase_if(env, [](const platform::EnvPair& pair) { return steers_engine(pair.name); });
  env.push_back({"HOME", dir_.string()});
  env.push_back({"KIV_HOME", kiv_home().string()});
  return env;
}

BenchHome Spawner::new_home(std::string_view label) {
  // The counter is shared by all labels: "cli" and then "hook" give cli-1 and hook-2, so a
  // repeated label still gets a new directory.
  fs::path dir = paths_.scratch / (std::string(label) + "-" + std::to_string(++homes_));
  fs::create_directories(dir);
  return BenchHome(dir);
}

Result<platform::ChildProcess> Spawner::start(const BenchHome& home, std::string_view name,
                                              const std::vector<std::string>& args,
                                              bool pipe_stdin) {
  return start_path(home, program(name), args, pipe_stdin);
}

Result<platform::ChildProcess> Spawner::start_path(const BenchHome& home, const fs::path& exe,
                                                   const std::vector<std::string>& args,
                                                   bool pipe_stdin) {
  platform::ChildOptions options{exe, args, home.environment(), home.dir(), pipe_stdin};
  auto child = platform::ChildProcess::start(options);
  if (!child) return fail(Error::io("cannot start " + exe.string() + ": " + child.error().message));
  log_pid(paths_.pid_log, child->pid());
  return child;
}

Result<> wait_listener_ready(const BenchHome& home, std::string_view agent,
                             std::chrono::milliseconds timeout) {
  auto deadline = platform::mono_now() + timeout;
  std::error_code ec;
  // With the error code passed, a failed look counts as "not there yet" and is retried until the
  // deadline instead of throwing.
  while (!fs::exists(home.idle_marker(agent), ec)) {
    if (platform::mono_now() >= deadline)
      return fail(Error::timed_out("listener " + std::string(agent) + " never became idle-ready"));
    std::this_thread::sleep_for(1ms);
  }
  // The marker is written after the registration, so the row is there.
  if (!lookup_address(agent, home.engine_home()))
    return fail(
        Error::not_found("listener " + std::string(agent) + " is idle-ready but not registered"));
  return {};
}

Result<platform::ChildProcess> start_listener(Spawner& spawner, const BenchHome& home,
                                              std::string_view agent, bool keepalive, int poll_ms,
                                              bool history) {
  std::vector<std::string> args{std::string(agent), std::to_string(poll_ms),
                                keepalive ? "keepalive" : "no-keepalive"};
  if (!history) args.emplace_back("no-history");
  auto child = spawner.start(home, "bench_listener", args);
  if (!child) return child;
  // On failure the local child is destroyed on return, which kills the listener, so its standard
  // error is copied into the message first.
  if (auto ready = wait_listener_ready(home, agent, 20s); !ready) {
    auto err = child->stderr_so_far();
    return fail(Error::timed_out(ready.error().message + "; its standard error: " + err));
  }
  return child;
}

Result<std::string> read_line_containing(platform::ChildProcess& child, std::string_view needle,
                                         std::chrono::milliseconds timeout) {
  auto deadline = platform::mono_now() + timeout;
  std::string skipped;
  for (;;) {
    // One deadline covers all lines: with a 10 s timeout, a line read after 4 s leaves 6 s for the
    // rest. The cast truncates, so less than 1 ms left ends the loop.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::mono_now());
    if (left <= 0ms) break;
    auto line = child.read_stdout_line(left);
    if (!line) break;
    if (line->find(needle) != std::string::npos) return *line;
    // The size is tested before appending, so the last line added may carry the text past 400
    // characters.
    if (skipped.size() < 400) skipped += "[" + *line + "] ";
  }
  return fail(Error::timed_out("no line with \"" + std::string(needle) +
                               "\" came; read instead: " + (skipped.empty() ? "nothing" : skipped) +
                               "; standard error: " + child.stderr_so_far().substr(0, 400)));
}

void end_child(platform::ChildProcess& child) {
  // If the interrupt cannot be sent, the 500 ms wait is skipped and the kill follows at once.
  if (child.interrupt() && child.wait(500ms)) return;
  child.kill();
  (void)child.wait(2s);
}

}  // namespace kiv::bench
