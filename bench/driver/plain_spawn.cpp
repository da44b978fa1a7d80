/*
 * Starts a prepared command with posix_spawn and measures the time until it has been reaped. The
 * constructor builds the argument and environment arrays once, so that spawn() can be repeated
 * with little work inside the timed span. time_start_to_exit ties the steps together: clock,
 * spawn, wait, clock, and only then the checks. Each pid from spawn() has to be passed to wait()
 * once, or the ended child stays a zombie.
 */
#include "plain_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "message_stamp.h"

namespace kiv::bench {

namespace {

// Closes the file actions however a start ends.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

PlainCommand::PlainCommand(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const BenchHome& home, std::filesystem::path stderr_file)
    : exe_(exe.string()), dir_(home.dir().string()), stderr_file_(stderr_file.string()) {
  auto env = home.environment();
  // Reserved in full because a reallocation would move the strings, and a short string keeps its
  // characters inside the object, so pointers taken from data() would dangle.
  strings_.reserve(args.size() + 1 + env.size());
  strings_.push_back(exe_);
  for (const auto& arg : args) strings_.push_back(arg);
  for (const auto& pair : env) strings_.push_back(pair.name + "=" + pair.value);
  // The strings no longer move, so pointers into them stay valid.
  for (size_t i = 0; i < strings_.size(); ++i)
    (i <= args.size() ? argv_ : envp_).push_back(strings_[i].data());
  // posix_spawn finds the end of both arrays by their null pointer.
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

Result<int> PlainCommand::spawn() {
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 2, stderr_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so a relative stderr path is opened from the
  // parent's directory, before the child changes into its home.
  posix_spawn_file_actions_addchdir_np(&files.actions, dir_.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, exe_.c_str(), &files.actions, nullptr, argv_.data(), envp_.data());
  if (rc != 0) return fail(Error::io("cannot start " + exe_ + ": " + std::strerror(rc)));
  return static_cast<int>(pid);
}

Result<int> PlainCommand::wait(int pid) {
  int status = 0;
  // A signal handled by the bench can interrupt waitpid while the child still runs, so EINTR means
  // waiting again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return fail(
          Error::io("cannot wait for " + std::to_string(pid) + ": " + std::strerror(errno)));
  if (!WIFEXITED(status))
    return fail(Error::io("process " + std::to_string(pid) + " ended by a signal"));
  return WEXITSTATUS(status);
}

std::string PlainCommand::stderr_text() const {
  std::ifstream in(stderr_file_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<double> time_start_to_exit(PlainCommand& command, const std::string& name) {
  int64_t before = mono_ns();
  auto pid = command.spawn();
  if (!pid) return fail(pid.error());
  auto code = PlainCommand::wait(*pid);
  // Read before either result is checked, so that error handling and reading the stderr file stay
  // outside the measured time.
  int64_t after = mono_ns();
  if (!code) return fail(code.error());
  if (*code != 0)
    return fail(Error::io(name + " exited with " + std::to_string(*code) + ": " +
                          command.stderr_text().substr(0, 400)));
  return static_cast<double>(after - before);
}

}  // namespace kiv::bench
