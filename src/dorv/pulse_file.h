// The pulse file of each agent (home/pulses/<agent>.json): its alarms, the
// clock they are measured with, and every change made to the file. This
// module is the only reader and writer of the format: scheduling, the
// listener's rewrite after a drain, and cancelling are edits passed to one
// locked read-modify-write step (pulse_store.h).
//
// Any process may schedule an alarm with append_alarm. Every writer of one
// pulse file holds an advisory lock on <agent>.json.lock beside it around its
// read-modify-write, and the drain's rewrite removes only the entries that
// fired, so an alarm appended meanwhile is never lost. Readers need no lock:
// the file is always replaced whole by a rename. A file that holds no list
// of alarms is kept beside the new one before a writer replaces it, never
// lost. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "dorv/alarm_period.h"

namespace kiv::dorv {

struct PulseEntry {
  std::string message;
  int64_t epoch = 0;
  // A recurring alarm's period (the element's "every" member); a one-shot
  // alarm has none, and so has an element whose "every" is no period.
  std::optional<AlarmPeriod> every;
  bool operator==(const PulseEntry&) const = default;
};

// An alarm that fired, and what takes its place in the file: nothing for a
// one-shot alarm, the next occurrence of a recurring one.
struct FiredAlarm {
  PulseEntry fired;
  std::optional<PulseEntry> rearmed;
  bool operator==(const FiredAlarm&) const = default;
};

struct PulseFileSnapshot {
  std::vector<PulseEntry> entries;
  std::optional<std::filesystem::file_time_type> modified;
  // The number of bytes read (or written). With the time it tells a later
  // replacement apart even where the file system's clock is coarse enough to
  // give two writes one time: an appended alarm always makes the file longer.
  std::optional<std::uintmax_t> size;
  // The file exists but is no list of alarms (not UTF-8, not JSON, nested
  // too deeply, not an array) or cannot be read: it has no entries, and a
  // writer keeps it aside before replacing it.
  bool damaged = false;
};

// Appends {"epoch","message","purpose"} to the agent's pulse file below
// `home` (pulse_file_path), making the pulse folder when it is missing (a
// scheduler may run before any listener has made it). Never fails
// (an invalid agent id is refused by the callers that take ids from outside,
// and ignored here).
// Elements already in the file stay as they stand; a malformed file is kept
// as "<agent>.damaged" (or "<agent>.damaged2", ...) beside the new one, which
// holds the new alarm alone. A message that is not valid UTF-8 cannot be
// written, and nothing is.
void append_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                  std::string_view message);
// append_alarm for callers that must know whether the file now holds the
// alarm: nothing once the new content is in place; otherwise an error, and
// the file keeps its previous content. ErrorKind::invalid_argument for an
// invalid agent id or a message that is not valid UTF-8; any other kind when
// the file could not be written or replaced (a full disk, a folder that may
// not be written), or when it held no list of alarms and could not be kept
// aside (an unreadable file among them). On success, where a malformed file
// was kept.
struct ScheduledAlarm {
  std::optional<std::filesystem::path> damaged_kept;
};
// With `every` the alarm recurs: its element also holds "every", the period's
// text (period_text), after "purpose".
[[nodiscard]] Result<ScheduledAlarm> schedule_alarm(const Home& home, std::string_view agent_id,
                                                    int64_t epoch, std::string_view message,
                                                    std::optional<AlarmPeriod> every = {});
// The valid alarms of the file in file order (an integer "epoch" within 64
// bits and a string "message"; other elements are skipped) and its time.
// Never fails: a missing file has no time; an unreadable one, no entries.
PulseFileSnapshot load_pulse_file(const std::filesystem::path& path);
// Replaces the file, under its lock, by exactly `entries` ("[]" when none).
// Silent; a malformed file is kept aside first, as append_alarm does.
void write_pulse_file(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
// Under the file's lock: removes every element whose "message" equals
// `match`, or, when `match` is all digits, whose "epoch" equals that number.
// Every other element stays as it stands. Returns how many were removed (0
// leaves the file untouched, a missing file included). An error, with the
// file untouched, when the lock stays held by another writer for 30 seconds,
// when the file is not a list of alarms, or when the new content cannot be
// put in place.
[[nodiscard]] Result<std::size_t> cancel_alarms(const std::filesystem::path& path,
                                                std::string_view match);
// Under the file's lock: reads the file as it is now and puts in place of
// each fired alarm (same epoch, message and period; the first such element
// not yet taken) its re-armed occurrence, or removes it when it has none.
// The file is written back as write_pulse_file writes a list: every other
// valid alarm stays, as "epoch" and "message" (and "every"); elements that
// are not valid alarms are dropped. Silent. A file that is missing, no list
// of alarms, or holds none of the fired alarms is left untouched (nullopt):
// a recurring alarm cancelled meanwhile is not re-armed.
// When it rewrote the file: the valid entries of the new content and its
// modification time, both read while the lock was held, so a listener that
// takes them as its cache and its last seen time misses no alarm appended
// between its last load and the merge.
// An error, with the file untouched, when another writer kept the lock for
// two seconds or the new content could not be put in place: the caller owes
// the rewrite and tries again (it never writes without the lock, which could
// lose an alarm being appended).
[[nodiscard]] Result<std::optional<PulseFileSnapshot>> settle_fired_alarms(
    const std::filesystem::path& path, const std::vector<FiredAlarm>& fired);
// `entries` with each owed alarm settled once, as settle_fired_alarms would:
// a freshly loaded file seen as if the rewrites still owed were done (the
// fired alarms gone, their occurrences re-armed).
std::vector<PulseEntry> apply_owed(std::vector<PulseEntry> entries,
                                   const std::vector<FiredAlarm>& owed);

}  // namespace kiv::dorv
