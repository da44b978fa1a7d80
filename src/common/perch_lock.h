// The listener lock of a perch: perch/listener.lock, held exclusively by the
// one listener that serves the agent, for as long as its process runs.
//
// The lock (flock / LockFileEx) goes with the process that holds it, so a
// listener that crashed never keeps the next one out, and a pid reused by an
// unrelated process blocks nothing. Only where the lock cannot be taken at
// all (a file system without locks, an unwritable perch) do callers fall back
// to info.json's pid. Thread-safe; no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/files.h"

namespace kiv {

// Takes the perch's listener lock, waiting at most `wait` for it. The perch
// must exist. ErrorKind::timed_out when another listener holds it; any other
// error means the lock cannot be taken here at all.
Result<platform::FileLock> claim_perch(const std::filesystem::path& perch,
                                       std::chrono::milliseconds wait);

// Whether a listener holds the perch's lock: true or false, nullopt when the
// lock cannot be taken at all. The look takes the lock for an instant when it
// is free, which a listener starting at that moment waits out.
std::optional<bool> perch_is_served(const std::filesystem::path& perch);

}  // namespace kiv
