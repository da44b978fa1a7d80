/*
 * Answers three independent questions to the system through gethostname, stat and posix_spawn,
 * with no state shared between them. The longest path is the detached start: file actions and
 * attributes are prepared first, then the argument vector, and one posix_spawn call applies them
 * all in the child.
 */
#include "platform/site_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/path_text.h"

extern char** environ;

namespace kiv::platform {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the array is offered, so the last zero stays and ends even a truncated
  // name.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

Result<> check_private_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return fail(
        Error::refused("cannot read " + path_to_utf8_lossy(file) + ": " + std::strerror(errno)));
  // Mode 0640 leaves 0040 under this mask and is refused; 0600 leaves 0 and passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail(Error::refused(path_to_utf8_lossy(file) +
                               " can be read by other users; make it private (chmod 600)"));
  return {};
}

Result<uint32_t> start_detached(const std::filesystem::path& exe,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so this closes inherited descriptors from 3 up after 0 to
  // 2 are set.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<std::string> owned{exe.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into owned, which must not grow or change from here until the spawn.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is read here and not errno.
  if (rc != 0)
    return fail(Error::io("cannot start " + path_to_utf8_lossy(exe) + ": " + std::strerror(rc)));
  return static_cast<uint32_t>(pid);
}

}  // namespace kiv::platform
