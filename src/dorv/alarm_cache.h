// The listener's alarm cache: the pulse file's alarms as last read, the fired
// alarms whose removal from the file is still owed, and the file's time and
// size when it was read. These change together, so only this object changes
// them.
//
// Owned by the listener's thread; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/home_paths.h"
#include "common/message.h"
#include "dorv/alarm_drain.h"
#include "dorv/pulse_file.h"

namespace kiv::dorv {

class AlarmCache {
 public:
  AlarmCache() = default;
  explicit AlarmCache(std::filesystem::path pulse_file);

  // Reads the pulse file as it is (start-up): its alarms, time and size.
  void load();
  // Reads the file again when its time or size differ from those last seen;
  // alarms whose removal is owed stay out, so none fires twice.
  void reload_if_changed();
  // Fires every due alarm into the agent's own spool (below `home`) and
  // removes the fired
  // ones, with those still owed, from the file (drain_due_into_cache). After
  // a rewrite the cache holds the merged content and the time and size read
  // under the file's lock, so an alarm appended right after the rewrite still
  // changes the time the next reload sees; otherwise the time seen stays.
  // An alarm whose notice cannot be spooled is written to the agent by
  // `write_to_agent` (when given and it succeeds), else kept due for the next
  // drain and reported once (UnspooledAlarms, alarm_drain.h).
  void drain(std::string_view agent_id, const Home& home,
             std::function<bool(const Message&)> write_to_agent = {});
  // The soonest alarm later than now, when there is one.
  std::optional<int64_t> next_epoch() const;

  std::size_t size() const { return entries_.size(); }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::vector<PulseEntry> entries_;
  // Fired alarms still standing in the pulse file (their removal could not
  // be written yet); kept out of the cache on every reload.
  std::vector<PulseEntry> owed_;
  // Due alarms whose notice could not be delivered yet, already reported.
  UnspooledAlarms unspooled_;
  std::optional<std::filesystem::file_time_type> last_mtime_;
  // The file's size when last_mtime_ was taken: a change of either one is a
  // change of the file.
  std::optional<std::uintmax_t> last_size_;
  // When last_mtime_ was taken.
  std::filesystem::file_time_type taken_at_{};
};

}  // namespace kiv::dorv
