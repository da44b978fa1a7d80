// Firing alarms: the drain that fires due alarms of the listener's cache into
// the agent's own spool as TIMED PULSE notices (timed_pulse.h) and removes
// them from the pulse file (pulse_file.h).
//
// Runs on the listener's loop thread; the functions keep nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home_paths.h"
#include "common/message.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"

namespace kiv::dorv {

// "%Y-%m-%dT%H:%M:%S%:z" in local time at `epoch`, with the offset in force
// then; nullopt when the instant cannot be converted.
std::optional<std::string> local_stamp(int64_t epoch);

// The smallest epoch later than unix_time_secs(), or nullopt when none is.
std::optional<int64_t> next_future_epoch(const std::vector<PulseEntry>& entries);

// What becomes of a due alarm whose notice cannot be spooled. A drain
// without it counts such an alarm as fired. With it the notice is written
// straight to the agent when `write_to_agent` does so (true once written
// whole); otherwise the alarm stays in the cache and the file, due, for the
// next drain, and is reported once, in `reported`, however often it fails.
struct UnspooledAlarms {
  std::function<bool(const Message&)> write_to_agent;
  std::vector<PulseEntry> reported;
};

struct DrainOutcome {
  std::vector<PulseEntry> remaining;
  std::size_t fired_count = 0;
  std::vector<FiredAlarm> fired;
};
// Fires, in list order, every entry whose epoch is not later than `now`;
// `remaining` keeps the others in their order, with each fired recurring
// alarm's next occurrence after `now` in its place (a missed period fires
// once, not once per period), and `fired` lists the fired ones with their
// re-armed occurrences for settle_fired_alarms.
DrainOutcome drain_due(const std::vector<PulseEntry>& entries, std::string_view agent_id,
                       const Home& home, int64_t now, UnspooledAlarms* unspooled = nullptr);
// drain_due on the cache; when anything fired, settles the fired alarms in
// the pulse file (removed, or re-armed in the same locked rewrite) and leaves
// the cache holding the rest (the merged file's entries when it was
// rewritten). When nothing fired and nothing is owed the file is not
// touched. Returns the rewritten file's modification time and size, read
// under its lock (no entries).
// `owed` holds fired alarms whose rewrite could not be written yet: the
// drain adds its own to it when the rewrite fails, tries again each time it
// is called (also with an empty cache), and empties it once the file no
// longer holds them. The caller applies owed alarms to the file when it
// reloads it (see apply_owed), so none fires twice.
std::optional<PulseFileSnapshot> drain_due_into_cache(std::vector<PulseEntry>& cache,
                                                      std::vector<FiredAlarm>& owed,
                                                      std::string_view agent_id,
                                                      const std::filesystem::path& pulse_file,
                                                      const Home& home, int64_t now,
                                                      UnspooledAlarms* unspooled = nullptr);
// The TIMED PULSE notice of `entry` firing now, from the agent itself.
Message alarm_notice(const PulseEntry& entry, std::string_view agent_id);
// Spools the TIMED PULSE notice into the agent's own spool below `home`;
// true once it is stored. A spool error or fault is reported on standard
// error ("[FIRE-ERROR]", "[FIRE-PANIC]"), unless `report` is false, and
// contained.
bool fire_alarm(const PulseEntry& entry, std::string_view agent_id, const Home& home,
                bool report = true);

}  // namespace kiv::dorv
