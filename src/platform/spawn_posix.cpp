#include "platform/spawn.h"

#include <unistd.h>

#include "platform/spawn_support_posix.h"

extern char** environ;

namespace kiv::platform {

std::expected<int32_t, std::string> spawn_and_wait(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<EnvPair>& env) {
  posix::SpawnActions actions;
  // Standard streams are shared with the child; nothing else the caller holds.
  if (int err = actions.close_above_stderr(); err != 0)
    return std::unexpected(posix::spawn_error_text("posix_spawn_file_actions", err));
  posix::SpawnAttributes attributes;
  auto argv = posix::argument_list(exe.native(), args);
  auto envp = posix::environment_list(env);
  char* const* child_env = env.empty() ? environ : envp.data();
  pid_t pid = 0;
  int err =
      ::posix_spawn(&pid, exe.c_str(), actions.get(), attributes.get(), argv.data(), child_env);
  if (err != 0) return std::unexpected(posix::spawn_error_text("posix_spawn", err));
  auto status = posix::wait_for_child(pid);
  if (!status) return std::unexpected(status.error().message);
  return posix::exit_code_of(*status);
}

}  // namespace kiv::platform
