// The pulse file of one agent: reading it, the two writers, the merge that
// removes fired entries, and the lock that serialises them.
//
// Every writer holds the advisory lock on "<file>.lock" around its whole
// read-modify-write, so the shared temporary file is never written by two
// processes at once and no writer replaces a version it has not read. The
// pulse file itself is only ever replaced whole by a rename, which is why
// readers need no lock.
#include "dorv/pulse_file.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/json_limited.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kiv::dorv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The pulse file and the two files its writers use beside it.
struct PulsePaths {
  fs::path file;
  fs::path temporary;  // "<name>.tmp", shared by every writer
  fs::path lock;       // "<name>.lock", never removed
};

PulsePaths paths_beside(const fs::path& file) {
  return {file, pulse_temp_path(file), pulse_lock_path(file)};
}

// A writer holds the lock for a few file operations. A scheduler waits for it
// long, since writing without it can lose alarms of other writers; only a
// holder stuck for kWriterPatience (a suspended process) makes it go ahead.
constexpr std::chrono::milliseconds kWriterPatience{30000};
// The listener's merge waits less, so that a stuck holder cannot stop its
// loop; it never goes ahead without the lock but leaves the removal owed.
constexpr std::chrono::milliseconds kMergePatience{2000};

// Holds off every other writer of the file. When the lock file cannot be
// opened nobody can hold it, and the writer goes ahead unlocked: skipping the
// write would lose the alarm for certain, a race only perhaps.
[[nodiscard]] Result<std::optional<platform::FileLock>> lock_writers(
    const PulsePaths& paths, std::chrono::milliseconds patience) {
  auto lock = platform::FileLock::acquire_within(paths.lock, patience);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error().kind == ErrorKind::timed_out) return fail(lock.error());
  return std::optional<platform::FileLock>();
}

// For schedulers: the lock, or after kWriterPatience none.
std::optional<platform::FileLock> lock_for_scheduler(const PulsePaths& paths) {
  auto lock = lock_writers(paths, kWriterPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// The file's top-level array with its elements as parsed; nullopt when the
// file is missing or unreadable, not UTF-8, not JSON (or nested deeper than
// kMaxJsonDepth), or not an array.
std::optional<Json> json_array_of(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  Json parsed = parse_json_limited<Json>(bytes);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

std::optional<Json> read_json_array(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return json_array_of(*bytes);
}

// An integer within signed 64 bits. nlohmann keeps non-negative integers as
// unsigned (so 2^63 arrives as one) and anything with a point or an exponent
// as a float; both are refused.
std::optional<int64_t> epoch_from_json(const Json& value) {
  if (value.is_number_unsigned()) {
    auto raw = value.get<uint64_t>();
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// The alarm an element describes, or nullopt when it is not a valid one.
std::optional<PulseEntry> entry_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string())
    return std::nullopt;
  auto seconds = epoch_from_json(*epoch);
  if (!seconds) return std::nullopt;
  return PulseEntry{message->get<std::string>(), *seconds};
}

// Compact text; nullopt when a string is not valid UTF-8.
std::optional<std::string> serialise(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The compact list form: one {"epoch","message"} object per entry.
Json to_json(const std::vector<PulseEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json alarm = Json::object();
    alarm["epoch"] = entry.epoch;
    alarm["message"] = entry.message;
    list.push_back(std::move(alarm));
  }
  return list;
}

// Writes the temporary file, renames it onto the pulse file and asks for the
// data to reach the disk. On failure the pulse file keeps its old content
// (and a failed rename leaves the temporary file behind).
// The temporary name is fixed and anyone may put an entry there, a link to
// another file among them: what stands there is removed and the file is
// created anew, never opened, so nothing is written through a link. Writers
// hold the lock, so the removal never takes another writer's file.
[[nodiscard]] Result<> replace_whole(const PulsePaths& paths, std::string_view text) {
  std::error_code ec;
  fs::remove(paths.temporary, ec);  // a link goes, not its target
  KIV_TRY(platform::write_new_file(paths.temporary, text));
  KIV_TRY(platform::replace_file(paths.temporary, paths.file));
  (void)platform::flush_file(paths.file);
  return {};
}

// Removes one element equal to `entry` from `pending`; whether there was one.
bool take_one(std::vector<PulseEntry>& pending, const PulseEntry& entry) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (*it == entry) {
      pending.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t now_secs() {
  auto nanos = platform::wall_nanos();
  if (!nanos) stop("System clock before UNIX epoch", "the system clock reads earlier than 1970");
  return static_cast<int64_t>(*nanos / 1'000'000'000u);
}

void append_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                  std::string_view message) {
  (void)schedule_alarm(home, agent_id, epoch, message);
}

Result<> schedule_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                        std::string_view message) {
  KIV_TRY(check_agent_id(agent_id));
  if (!is_valid_utf8(message))
    return fail(Error::invalid_argument("the alarm's message is not valid UTF-8"));
  PulsePaths paths = paths_beside(pulse_file_path(home, agent_id));
  KIV_TRY(ensure_pulse_folder(paths.file.parent_path()));
  auto lock = lock_for_scheduler(paths);
  // Whatever the file holds stays as parsed, valid alarm or not; an
  // unreadable or malformed file starts a new list.
  Json list = read_json_array(paths.file).value_or(Json::array());
  Json alarm = Json::object();
  alarm["epoch"] = epoch;
  alarm["message"] = message;
  alarm["purpose"] = message;
  list.push_back(std::move(alarm));
  auto text = serialise(list);
  if (!text) return fail(Error::invalid_data("the alarm list cannot be written as JSON"));
  return replace_whole(paths, *text);
}

PulseFileSnapshot load_pulse_file(const fs::path& path) {
  PulseFileSnapshot snapshot;
  std::error_code ec;
  if (!fs::exists(path, ec)) return snapshot;
  // The time is read before the content: a replacement in between makes the
  // next look see a new time and read again, never the reverse.
  auto modified = fs::last_write_time(path, ec);
  if (!ec) snapshot.modified = modified;
  auto bytes = read_whole_file(path);
  if (bytes) snapshot.size = bytes->size();
  auto list = bytes ? json_array_of(*bytes) : std::nullopt;
  if (!list) return snapshot;
  for (const auto& element : *list) {
    if (auto entry = entry_from_json(element)) snapshot.entries.push_back(std::move(*entry));
  }
  return snapshot;
}

void write_pulse_file(const fs::path& path, const std::vector<PulseEntry>& entries) {
  std::string text = serialise(to_json(entries)).value_or("[]");
  PulsePaths paths = paths_beside(path);
  if (!ensure_pulse_folder(paths.file.parent_path())) return;
  auto lock = lock_for_scheduler(paths);
  (void)replace_whole(paths, text);
}

Result<std::optional<PulseFileSnapshot>> remove_fired_entries(
    const fs::path& path, const std::vector<PulseEntry>& fired) {
  if (fired.empty()) return std::nullopt;
  PulsePaths paths = paths_beside(path);
  KIV_TRY_ASSIGN(auto lock, lock_writers(paths, kMergePatience));
  // The file as it is now, not as the listener last loaded it: elements that
  // schedulers appended since then must survive.
  auto current = read_json_array(path);
  if (!current) return std::nullopt;
  std::vector<PulseEntry> pending = fired;
  PulseFileSnapshot written;
  for (const auto& element : *current) {
    auto entry = entry_from_json(element);
    if (!entry || take_one(pending, *entry)) continue;
    written.entries.push_back(std::move(*entry));
  }
  // Nothing of ours left in the file: leave it and its time alone.
  if (pending.size() == fired.size()) return std::nullopt;
  // The rest is written as write_pulse_file writes a list: valid alarms only,
  // each as "epoch" and "message".
  auto text = serialise(to_json(written.entries));
  if (!text) return std::nullopt;
  if (auto replaced = replace_whole(paths, *text); !replaced) return fail(replaced.error());
  std::error_code ec;
  auto modified = fs::last_write_time(path, ec);
  if (!ec) written.modified = modified;
  written.size = text->size();
  return written;
}

std::vector<PulseEntry> without_entries(std::vector<PulseEntry> entries,
                                        const std::vector<PulseEntry>& taken) {
  for (const auto& entry : taken) take_one(entries, entry);
  return entries;
}

}  // namespace kiv::dorv
