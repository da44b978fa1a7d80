/*
 * Takes a perch's listener lock, and finds out whether it is held by trying to take it without
 * waiting.
 */
#include "common/perch_lock.h"

#include "common/home_paths.h"

namespace kiv {

Result<platform::FileLock> claim_perch(const std::filesystem::path& perch,
                                       std::chrono::milliseconds wait) {
  return platform::FileLock::lock_directory_within(perch, perch_lock_path(perch).filename(), wait);
}

std::optional<bool> perch_is_served(const std::filesystem::path& perch) {
  auto lock = claim_perch(perch, std::chrono::milliseconds(0));
  // The lock just taken is released on return.
  if (lock) return false;
  if (lock.error().kind == ErrorKind::timed_out) return true;
  return std::nullopt;
}

}  // namespace kiv
