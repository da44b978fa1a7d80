// The lock that makes one bridge per site: home/bridge/bridge.lock, held
// exclusively by the running bridge for its life and released with its
// process. Thread-safe; no state.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "common/home_paths.h"
#include "platform/files.h"

namespace kiv::bridge {

// Takes the lock, waiting at most `wait`; ErrorKind::timed_out when a
// bridge holds it.
[[nodiscard]] Result<platform::FileLock> take_bridge_lock(const Home& home,
                                                          std::chrono::milliseconds wait);

// Whether a bridge holds the lock now (the look takes it for an instant
// when it is free); nullopt when it cannot be looked at.
std::optional<bool> bridge_runs(const Home& home);

}  // namespace kiv::bridge
