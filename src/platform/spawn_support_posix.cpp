#include "platform/spawn_support_posix.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix_support.h"

namespace kiv::platform::posix {

CStringList::CStringList(std::vector<std::string> texts) : texts_(std::move(texts)) {
  pointers_.reserve(texts_.size() + 1);
  for (auto& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

CStringList argument_list(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  return CStringList(std::move(texts));
}

CStringList environment_list(const std::vector<EnvPair>& env) {
  std::vector<std::string> texts;
  texts.reserve(env.size());
  for (const auto& pair : env) texts.push_back(pair.name + "=" + pair.value);
  return CStringList(std::move(texts));
}

SpawnActions::SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
SpawnActions::~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

int SpawnActions::duplicate(int fd, int target) {
  return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

int SpawnActions::open_null(int target, int flags) {
  return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
}

int SpawnActions::change_directory(const std::filesystem::path& dir) {
  return ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
}

int SpawnActions::close_above_stderr() {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
}

SpawnAttributes::SpawnAttributes() {
  ::posix_spawnattr_init(&attributes_);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
  ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes_, &none);
  ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

std::string spawn_error_text(const char* call, int err) {
  return std::string(call) + " failed (err=" + std::to_string(err) + ")";
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_error("waitpid failed", errno));
  }
  return status;
}

}  // namespace kiv::platform::posix
