/*
 * Hands the whole job to spawn_and_wait, so this process stays alive while the program runs.
 */
#include "platform/run_in_place.h"

#include "platform/spawn.h"

namespace kiv::platform {

std::expected<int32_t, std::string> run_in_place(const std::filesystem::path& exe,
                                                 const std::vector<std::string>& args) {
  return spawn_and_wait(exe, args, {});
}

}  // namespace kiv::platform
