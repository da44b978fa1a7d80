// Whether a file or folder may have changed since the last look that said
// so, told by its modification time, so that a turn reads or scans it only
// then. Owned by the loop's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/clock.h"

namespace kiv::dorv {

class ChangeWatch {
 public:
  // Says changed at least once every `full_look_interval`, whatever the time
  // reads, for changes that a time does not show (a link's target, a file
  // that a list names).
  explicit ChangeWatch(std::chrono::milliseconds full_look_interval)
      : full_look_interval_(full_look_interval) {}

  // True on the first call; when the time of `path` (absent when it cannot be
  // read) differs from the one at the last true answer, or that one was too
  // recent at its look to rule out a later write within the same time
  // (file_util.h); and when the interval has passed at `now`. One metadata
  // read.
  bool changed(const std::filesystem::path& path, platform::MonoInstant now);

 private:
  std::chrono::milliseconds full_look_interval_;
  std::optional<platform::MonoInstant> next_full_look_;
  std::optional<std::filesystem::file_time_type> time_;
  std::filesystem::file_time_type looked_at_{};
};

}  // namespace kiv::dorv
