// A child process with piped standard streams, for tests, the benchmark and
// the demo: start a program, read its output line by line with timeouts,
// write its input, interrupt, kill and wait for it.
//
// Output is collected by reader threads into buffers, so a child never blocks
// on a full pipe. One thread uses a ChildProcess at a time; destruction kills a
// child that still runs and joins the readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace kiv::platform {

struct ChildOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;
  // The child's whole environment; nullopt inherits the caller's.
  std::optional<std::vector<EnvPair>> env;
  std::optional<std::filesystem::path> cwd;
  bool pipe_stdin = false;  // otherwise standard input is not connected
};

class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> start(const ChildOptions& options);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  uint32_t pid() const;

  // The next complete line of standard output (without its line feed), waiting
  // at most `timeout`. nullopt on timeout or when the stream ended first.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout);

  // Everything read so far from the stream and not yet returned as a line.
  std::string stdout_so_far();
  std::string stderr_so_far();

  [[nodiscard]] Result<> write_stdin(std::string_view text);
  void close_stdin();
  // Closes our end of the child's standard output: its next write fails.
  void close_stdout();

  // The exit code, waiting at most `timeout`; nullopt while it still runs.
  // POSIX: a child ended by signal N gives 128 + N.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // POSIX: SIGINT. Windows: returns false (console interrupts cannot be sent
  // to one process alone).
  bool interrupt();
  // SIGKILL / TerminateProcess.
  void kill();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform
