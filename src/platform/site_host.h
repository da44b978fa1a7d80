// What the bridge between sites asks of the system: the machine's name, the
// check that a secret file is kept from other users, and starting a process
// that outlives its starter.
//
// Thread-safe: every call asks the system anew and keeps nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::platform {

// The machine's host name as the system reports it (UTF-8); nullopt when
// the system gives none.
std::optional<std::string> host_name();

// Nothing when `file` can be read by its owner alone. POSIX: an error
// (ErrorKind::refused) when its mode grants any access to the group or to
// others, or when it cannot be examined. Windows, whose access lists are
// left to the user profile's inheritance: nothing when the file exists.
[[nodiscard]] Result<> check_private_file(const std::filesystem::path& file);

// Starts `exe` with `args`, detached from the caller: its own session (POSIX
// setsid) or no console (Windows DETACHED_PROCESS), standard input and
// output not connected, standard error appended to `log` (POSIX; Windows
// connects none). The child is not waited for. Its pid, or an error.
[[nodiscard]] Result<uint32_t> start_detached(const std::filesystem::path& exe,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& log);

}  // namespace kiv::platform
