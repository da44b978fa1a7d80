// The processes the benchmark starts and the homes they live in.
//
// A BenchHome is a fresh directory below the run's scratch directory; its
// children get it as HOME and its "kiv" folder as KIV_HOME, so that no child
// sees the user's own agents or plug-in list. Every child started through
// Spawner is written to the run's pid log (one pid a line), so that
// scripts/bench.sh can kill whatever survives a crashed run; ChildProcess
// kills its child when it goes away. Used by the driver's thread only, except
// where a figure hands one ChildProcess to a reader thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "platform/child_process.h"
#include "platform/env.h"

namespace kiv::bench {

class BenchHome {
 public:
  explicit BenchHome(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path kiv_home() const { return dir_ / "kiv"; }
  // The engine's value of this home, which the spool and the registry take.
  Home engine_home() const { return Home{kiv_home()}; }
  std::filesystem::path dorvery() const { return kiv_home() / "dorvery"; }
  std::filesystem::path perch(std::string_view agent) const { return dorvery() / agent; }
  std::filesystem::path idle_marker(std::string_view agent) const {
    return perch(agent) / ".idle-ready";
  }
  // The caller's environment without the variables that steer the engine,
  // plus HOME and KIV_HOME of this home.
  std::vector<platform::EnvPair> environment() const;

 private:
  std::filesystem::path dir_;
};

struct BenchPaths {
  std::filesystem::path bin_dir;  // the build's bin folder
  std::filesystem::path scratch;  // homes are made below it
  std::filesystem::path pid_log;
};

class Spawner {
 public:
  explicit Spawner(BenchPaths paths) : paths_(std::move(paths)) {}
  const BenchPaths& paths() const { return paths_; }
  std::filesystem::path program(std::string_view name) const { return paths_.bin_dir / name; }
  // A new, empty home below the scratch directory.
  BenchHome new_home(std::string_view label);
  // Starts `name` from the bin folder in `home` (its working directory too),
  // with standard input piped when asked.
  Result<platform::ChildProcess> start(const BenchHome& home, std::string_view name,
                                       const std::vector<std::string>& args,
                                       bool pipe_stdin = false);
  // The same for a program found elsewhere (redis-server).
  Result<platform::ChildProcess> start_path(const BenchHome& home, const std::filesystem::path& exe,
                                            const std::vector<std::string>& args,
                                            bool pipe_stdin = false);

 private:
  BenchPaths paths_;
  int homes_ = 0;
};

// Starts bench_listener for `agent` and waits until it is registered and
// idle-ready. The error names what did not happen in time.
Result<platform::ChildProcess> start_listener(Spawner& spawner, const BenchHome& home,
                                              std::string_view agent, bool keepalive,
                                              int poll_ms = 500, bool history = true);
// Waits until `agent` has its idle-ready marker and a registry row.
Result<> wait_listener_ready(const BenchHome& home, std::string_view agent,
                             std::chrono::milliseconds timeout);

// Reads standard-output lines until one contains `needle`; the error tells
// what was read instead when none came within `timeout`.
Result<std::string> read_line_containing(platform::ChildProcess& child, std::string_view needle,
                                         std::chrono::milliseconds timeout);

// Stops a child gently (interrupt, a short wait) and then for certain.
void end_child(platform::ChildProcess& child);

}  // namespace kiv::bench
