// The machinery under pulse_file.h, which alone includes this header: the one
// reader of a pulse file's bytes (depth-limited), the conversion between its
// elements and PulseEntry values, and the one locked read-modify-write step
// that every writer's change goes through as an edit.
//
// The step holds the lock file "<name>.lock" around its whole read, edit and
// write, so the shared temporary file is never written by two processes at
// once and no writer replaces a version it has not read. The file is only
// ever replaced whole by a rename, which is why readers need no lock. A file
// whose content is not a list of alarms is never written over: it is kept
// beside the new one first ("<id>.damaged", "<id>.damaged2", ...). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "dorv/pulse_file.h"

namespace kiv::dorv {

using PulseJson = nlohmann::ordered_json;

// What stands at a pulse file's path.
enum class PulseContent {
  missing,     // no file
  list,        // a JSON array (an empty file counts as an empty one)
  damaged,     // bytes that are not UTF-8, not JSON, nested deeper than
               // kMaxJsonDepth, or not an array
  unreadable,  // something that cannot be read as a file (a directory, no
               // permission)
};

struct PulseRead {
  PulseContent content = PulseContent::missing;
  PulseJson list = PulseJson::array();  // the elements as parsed; empty unless a list
  std::size_t size = 0;                 // bytes read
  std::string damaged_bytes;            // what a damaged file held, to keep it
};

// The one reader of the file's bytes.
PulseRead read_pulse(const std::filesystem::path& file);

// The alarm an element describes, or nullopt when it is not a valid one (an
// object with an integer "epoch" within 64 bits and a string "message"); a
// recurring one when its "every" is a period's text.
std::optional<PulseEntry> entry_from_json(const PulseJson& element);
// The list form the listener writes: {"epoch","message"} per entry, and
// "every" for a recurring one.
PulseJson entries_to_json(const std::vector<PulseEntry>& entries);

// How long a writer waits for the lock, and what it does when another holder
// keeps it longer.
struct LockWait {
  std::chrono::milliseconds patience{0};
  // Write without the lock after `patience` (a scheduler: skipping the write
  // would lose its alarm for certain, a race only perhaps); otherwise the
  // edit fails with ErrorKind::timed_out and nothing is written.
  bool then_unlocked = false;
};

// A change to the file's elements. It sees what the file holds (read under
// the lock) and changes `list`; true asks for the list to be written, false
// leaves the file untouched. An error leaves it untouched too and is passed
// on. For a missing, damaged or unreadable file `list` starts empty.
using PulseEdit = std::function<Result<bool>(PulseContent content, PulseJson& list)>;

struct EditOutcome {
  bool written = false;
  // Where a damaged file was kept before the new content replaced it.
  std::optional<std::filesystem::path> damaged_kept;
  // The written file's time and size, read while the lock was held.
  std::optional<std::filesystem::file_time_type> modified;
  std::uintmax_t size = 0;
};

// Under the lock: reads the file, runs `edit`, and writes the list as compact
// JSON through the temporary file and a rename. A damaged file's bytes are
// first kept in the first free "<id>.damaged[N]" beside it; when they cannot
// be kept, and for an unreadable file, nothing is written (an error). An error too when the
// lock is not had (see LockWait) or the new content cannot be put in place;
// the file then keeps its previous content.
[[nodiscard]] Result<EditOutcome> edit_pulse_file(const std::filesystem::path& file, LockWait wait,
                                                  const PulseEdit& edit);

}  // namespace kiv::dorv
