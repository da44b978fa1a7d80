// The pieces of posix_spawn that spawn_and_wait, run_captured and ChildProcess
// share: argument and environment vectors, file actions that leave the child
// only the descriptors it is given, attributes, and reaping.
// Included only by *_posix.cpp files.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace kiv::platform::posix {

// A NULL-terminated array of C strings that owns its texts.
class CStringList {
 public:
  explicit CStringList(std::vector<std::string> texts);
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// argv of a child: the program text, then the arguments.
CStringList argument_list(const std::string& program, const std::vector<std::string>& args);

// envp of a child: "name=value" per pair, in the given order.
CStringList environment_list(const std::vector<EnvPair>& env);

// File actions, applied in the child in the order they are added. Each adder
// returns 0 or the error number of posix_spawn_file_actions_*.
class SpawnActions {
 public:
  SpawnActions();
  ~SpawnActions();
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int duplicate(int fd, int target);
  int open_null(int target, int flags);
  int change_directory(const std::filesystem::path& dir);
  // Closes every descriptor above standard error; add it last.
  int close_above_stderr();
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Attributes: the child starts with no signal blocked and with SIGPIPE,
// SIGINT, SIGTERM and SIGHUP at their defaults. A blocked or ignored signal
// would stay so across exec: this process ignores SIGPIPE, and a parent
// started in the background, or a thread with signals blocked (as a
// sanitizer's spawn leaves them), would leave a child deaf to the interrupt.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The text of a failed spawn: "posix_spawn failed (err=2)".
std::string spawn_error_text(const char* call, int err);

// The exit code of a waitpid status: the code itself, or 128 + N for a child
// ended by signal N.
int exit_code_of(int status);

// Waits for `pid` to end, retrying interrupted waits. The raw status, or an
// error when the child cannot be waited for.
[[nodiscard]] Result<int> wait_for_child(pid_t pid);

}  // namespace kiv::platform::posix
