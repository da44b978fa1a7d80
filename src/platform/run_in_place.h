// Running another program in place of this one, for a command that is handed
// to another executable whole.
//
// POSIX: execv, so the program keeps this process's id, standard streams and
// signals (a kill of this process reaches it). Windows, which has no such
// call: the program is started with the standard handles (spawn_and_wait)
// and its exit code is returned for this process to end with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::platform {

// POSIX: returns only when the program could not be run (an error text).
// Windows: the program's exit code, or an error text.
[[nodiscard]] std::expected<int32_t, std::string> run_in_place(
    const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace kiv::platform
