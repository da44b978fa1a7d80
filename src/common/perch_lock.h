// The listener lock of a perch, held exclusively by the one listener that
// serves the agent, for as long as its process runs.
//
// The lock stands for the perch directory itself (platform/files.h,
// FileLock::lock_directory_within): POSIX locks the directory, Windows the
// file perch/listener.lock, which it keeps from being removed or renamed
// while held; an odd entry at that name (a link, an empty directory) is made
// anew, never followed. So no change to the names in the perch lets a second
// listener in. The lock goes with the process that holds it, so a listener
// that crashed never keeps the next one out, and a pid reused by an
// unrelated process blocks nothing. Where the lock cannot be had at all, no
// listener may serve. Thread-safe; no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/files.h"

namespace kiv {

// Takes the perch's listener lock, waiting at most `wait` for it. The perch
// must exist. ErrorKind::timed_out when another listener holds it; any other
// error means the lock cannot be taken here at all.
[[nodiscard]] Result<platform::FileLock> claim_perch(const std::filesystem::path& perch,
                                                     std::chrono::milliseconds wait);

// Whether a listener holds the perch's lock: true or false, nullopt when the
// lock cannot be taken at all. The look takes the lock for an instant when it
// is free, which a listener starting at that moment waits out.
std::optional<bool> perch_is_served(const std::filesystem::path& perch);

}  // namespace kiv
