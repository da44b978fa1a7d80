#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/posix_support.h"
#include "platform/spawn_support_posix.h"

extern char** environ;

namespace kiv::platform {

namespace fs = std::filesystem;

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

namespace {

// Whether /proc tells that `pid` has ended and waits only to be reaped (a
// zombie, "Z", or "X"). Where init does not reap, as in some containers, a
// killed process stays a zombie for good, and kill(pid, 0) still succeeds
// for it. False where /proc cannot be read.
bool ended_unreaped(uint32_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (name) state ...": the name may hold ')', so the state follows the last one.
  const std::string_view stat(text, static_cast<size_t>(got));
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

// glibc's malloc_trim sets glibc's allocator up at its first call when
// nothing has yet (in a process whose malloc is another allocator's, such as
// a sanitizer's), and takes the calling thread's arena to be the main one.
// Two threads doing that at once (two listeners of one process, past their
// start) both take it, and the exit of the second fails glibc's assertion on
// the arena's count of threads, ending the process. One call at a time.
void release_free_memory() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  (void)::malloc_trim(0);
}

bool process_alive(uint32_t pid) {
  // 0 and values that turn negative as pid_t would name process groups.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !ended_unreaped(pid);
}

namespace {

// Reads all of `fd` until end of stream.
std::string read_to_end(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args) {
  auto pipe = posix::make_pipe();
  if (!pipe) return std::nullopt;
  auto& [read_end, write_end] = *pipe;
  posix::SpawnActions actions;
  if (actions.open_null(STDIN_FILENO, O_RDONLY) != 0 ||
      actions.duplicate(write_end.get(), STDOUT_FILENO) != 0 ||
      actions.open_null(STDERR_FILENO, O_WRONLY) != 0 || actions.close_above_stderr() != 0)
    return std::nullopt;
  posix::SpawnAttributes attributes;
  auto argv = posix::argument_list(program, args);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                     environ) != 0)
    return std::nullopt;
  write_end.reset();  // so that the read ends when the child closes its side
  CapturedRun run;
  run.output = read_to_end(read_end.get());
  auto status = posix::wait_for_child(pid);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  run.exit_code = WEXITSTATUS(*status);
  return run;
}

void exit_process(int code) { ::_exit(code); }

const char* executable_suffix() { return ""; }

bool running_under_wine() { return false; }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kiv::platform

namespace kiv::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kiv::platform
