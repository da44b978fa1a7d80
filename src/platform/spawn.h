// Starting a child process that inherits only the standard handles, and
// waiting for its exit code.
//
// Windows: CreateProcessW with an attribute list holding a handle list of the
// valid standard handles, CREATE_BREAKAWAY_FROM_JOB (retried without it on
// access denied), an explicit UTF-16 environment block. POSIX: posix_spawn
// with every descriptor above 2 closed in the child.
// Thread-safety: may be called from any thread; blocks until the child ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kiv::platform {

// Runs `exe` with `args` and the environment `env` (the child's whole
// environment; an empty list means the caller's environment is inherited),
// waits for it and returns its exit code. Windows: STILL_ACTIVE (259) is
// returned as -1. POSIX: a child ended by signal N gives 128 + N.
// On failure an error text ("CreateProcessW failed (err=2)", ...).
[[nodiscard]] std::expected<int32_t, std::string> spawn_and_wait(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env);

}  // namespace kiv::platform
