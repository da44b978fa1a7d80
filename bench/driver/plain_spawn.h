// Process starts timed without the bench's own spawner: posix_spawn and
// waitpid, nothing else, so that pipes and reader threads weigh on no start.
//
// A PlainCommand holds everything a start needs, prepared before the clock
// runs: the argument and environment arrays, the working directory, and a
// file that receives the child's standard error (standard input and output
// are /dev/null). The children are waited for at once and so are not written
// to the pid log. Linux only, like the benchmark. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "children.h"

namespace kiv::bench {

class PlainCommand {
 public:
  // `exe` from anywhere, run in `home` with its environment; standard error
  // goes to `stderr_file` (truncated at each start).
  PlainCommand(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const BenchHome& home, std::filesystem::path stderr_file);
  PlainCommand(const PlainCommand&) = delete;
  PlainCommand& operator=(const PlainCommand&) = delete;

  // Starts the program; its pid, or an error when posix_spawn failed.
  Result<int> spawn();
  // Waits for `pid` to end; its exit code, or an error when it was killed by
  // a signal or cannot be waited for.
  static Result<int> wait(int pid);
  // What the last run wrote to standard error.
  std::string stderr_text() const;

 private:
  std::vector<std::string> strings_;  // argv then envp, owned
  std::vector<char*> argv_, envp_;
  std::string exe_, dir_, stderr_file_;
};

// Starts and waits for `command`: nanoseconds from just before posix_spawn
// to the return of waitpid. An error when the start failed or the exit code
// was not 0 (with the child's standard error).
Result<double> time_start_to_exit(PlainCommand& command, const std::string& name);

}  // namespace kiv::bench
