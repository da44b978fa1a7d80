/*
 * Tells a caller when to reread a file: its modification time differs or may hide a write, or a
 * periodic full look is due.
 */
#include "dorv/change_watch.h"

#include "common/file_util.h"

namespace kiv::dorv {

bool ChangeWatch::changed(const std::filesystem::path& path, platform::MonoInstant now) {
  const auto time = modified_time(path);
  const bool due = !next_full_look_ || now >= *next_full_look_;
  if (!due && time == time_ && !time_may_hide_writes(time_, looked_at_)) return false;
  time_ = time;
  looked_at_ = std::filesystem::file_time_type::clock::now();
  // Only a due look moves the deadline, so frequent changes cannot postpone it.
  if (due) next_full_look_ = now + full_look_interval_;
  return true;
}

}  // namespace kiv::dorv
