/*
 * Replaces the running process image with the given executable, so reaching the statement after
 * execv is itself the sign of failure.
 */
#include "platform/run_in_place.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/spawn_support_posix.h"

namespace kiv::platform {

std::expected<int32_t, std::string> run_in_place(const std::filesystem::path& exe,
                                                 const std::vector<std::string>& args) {
  // argv has to outlive the execv call that reads it.
  auto argv = posix::argument_list(exe.native(), args);
  ::execv(exe.c_str(), argv.data());
  return std::unexpected(std::string("execv failed: ") + std::strerror(errno));
}

}  // namespace kiv::platform
