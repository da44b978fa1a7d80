// The pulse file of each agent (home/pulses/<agent>.json): its alarms, the
// two ways of writing it, and the clock alarms are measured with.
//
// Any process may schedule an alarm with append_alarm. Every writer of one
// pulse file holds an advisory lock on <agent>.json.lock beside it around its
// read-modify-write, and the drain's rewrite removes only the entries that
// fired, so an alarm appended meanwhile is never lost. Readers need no lock:
// the file is always replaced whole by a rename. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"

namespace kiv::dorv {

struct PulseEntry {
  std::string message;
  int64_t epoch = 0;
  bool operator==(const PulseEntry&) const = default;
};

struct PulseFileSnapshot {
  std::vector<PulseEntry> entries;
  std::optional<std::filesystem::file_time_type> modified;
  // The number of bytes read (or written). With the time it tells a later
  // replacement apart even where the file system's clock is coarse enough to
  // give two writes one time: an appended alarm always makes the file longer.
  std::optional<std::uintmax_t> size;
};

// Whole seconds since 1970 ("System clock before UNIX epoch" stops).
int64_t now_secs();

// Appends {"epoch","message","purpose"} to the agent's pulse file below
// `home` (pulse_file_path), making the pulse folder when it is missing (a
// scheduler may run before any listener has made it). Never fails
// (an invalid agent id is refused by the callers that take ids from outside,
// and ignored here).
// Elements already in the file stay as they stand; an unreadable or malformed
// file is replaced by a list holding the new alarm alone. A message that is
// not valid UTF-8 cannot be written, and nothing is.
void append_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                  std::string_view message);
// append_alarm for callers that must know whether the file now holds the
// alarm: nothing once the new content is in place; otherwise an error, and
// the file keeps its previous content. ErrorKind::invalid_argument for an
// invalid agent id or a message that is not valid UTF-8; any other kind when
// the file could not be written or replaced (a full disk, a folder that may
// not be written).
[[nodiscard]] Result<> schedule_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                                      std::string_view message);
// The valid alarms of the file in file order (an integer "epoch" within 64
// bits and a string "message"; other elements are skipped) and its time.
// Never fails: a missing file has no time; an unreadable one, no entries.
PulseFileSnapshot load_pulse_file(const std::filesystem::path& path);
// Replaces the file, under its lock, by exactly `entries` ("[]" when none).
void write_pulse_file(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
// Under the file's lock: reads the file as it is now and removes exactly the
// given entries (same epoch and message, as many times as listed). The file
// is written back as write_pulse_file writes a list: every other valid alarm
// stays, as "epoch" and "message"; elements that are not valid alarms are
// dropped. Silent. A file that is missing,
// unreadable, or holds none of the entries is left untouched (nullopt).
// When it rewrote the file: the valid entries of the new content and its
// modification time, both read while the lock was held, so a listener that
// takes them as its cache and its last seen time misses no alarm appended
// between its last load and the merge.
// An error, with the file untouched, when another writer kept the lock for
// two seconds or the new content could not be put in place: the caller owes
// the removal and tries again (it never writes without the lock, which could
// lose an alarm being appended).
[[nodiscard]] Result<std::optional<PulseFileSnapshot>> remove_fired_entries(
    const std::filesystem::path& path, const std::vector<PulseEntry>& fired);
// `entries` without each of `taken` once (same epoch and message): a freshly
// loaded file without the fired alarms whose removal is still owed.
std::vector<PulseEntry> without_entries(std::vector<PulseEntry> entries,
                                        const std::vector<PulseEntry>& taken);

}  // namespace kiv::dorv
