#include "dorv/pulse_store.h"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/json_limited.h"
#include "dorv/time_text.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

// An integer within signed 64 bits. nlohmann keeps non-negative integers as
// unsigned (so 2^63 arrives as one) and anything with a point or an exponent
// as a float; both are refused.
std::optional<int64_t> epoch_from_json(const PulseJson& value) {
  if (value.is_number_unsigned()) {
    auto raw = value.get<uint64_t>();
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// The period of a recurring alarm's "every" member. A member that is no
// period makes the alarm a one-shot one, as an older listener reads it.
std::optional<AlarmPeriod> period_of(const PulseJson& element) {
  auto every = element.find("every");
  if (every == element.end() || !every->is_string()) return std::nullopt;
  auto period = parse_period(every->get_ref<const std::string&>());
  if (!period) return std::nullopt;
  return *period;
}

// Compact text; nullopt when a string is not valid UTF-8.
std::optional<std::string> serialise(const PulseJson& value) {
  try {
    return value.dump();
  } catch (const PulseJson::exception&) {
    return std::nullopt;
  }
}

// The lock, none (when the lock file cannot be opened nobody can hold it, or
// when the wait allows going ahead), or ErrorKind::timed_out.
[[nodiscard]] Result<std::optional<platform::FileLock>> lock_writers(const fs::path& file,
                                                                     LockWait wait) {
  auto lock = platform::FileLock::acquire_within(pulse_lock_path(file), wait.patience);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error().kind == ErrorKind::timed_out && !wait.then_unlocked) return fail(lock.error());
  return std::optional<platform::FileLock>();
}

// Writes the temporary file, renames it onto the pulse file and asks for the
// data to reach the disk. On failure the pulse file keeps its old content
// (and a failed rename leaves the temporary file behind).
// The temporary name is fixed and anyone may put an entry there, a link to
// another file among them: what stands there is removed and the file is
// created anew, never opened, so nothing is written through a link. Writers
// hold the lock, so the removal never takes another writer's file.
[[nodiscard]] Result<> replace_whole(const fs::path& file, std::string_view text) {
  const fs::path temporary = pulse_temp_path(file);
  std::error_code ec;
  fs::remove(temporary, ec);  // a link goes, not its target
  KIV_TRY(platform::write_new_file(temporary, text));
  KIV_TRY(platform::replace_file(temporary, file));
  (void)platform::flush_file(file);
  return {};
}

// "<id>.damaged", then "<id>.damaged2" to "<id>.damaged99": no longer than
// the lock file's name "<id>.json.lock", so every valid id has room.
constexpr int kMostDamagedCopies = 99;

fs::path damaged_copy_path(const fs::path& file, int number) {
  std::string name = platform::path_to_utf8_lossy(file.filename());
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  name += ".damaged";
  if (number > 1) name += std::to_string(number);
  return file.parent_path() / platform::path_from_utf8(name);
}

// Keeps `bytes` in the first free copy name; created anew, so an earlier
// copy (or a link put there) is never written over.
[[nodiscard]] Result<fs::path> keep_damaged(const fs::path& file, const std::string& bytes) {
  for (int number = 1; number <= kMostDamagedCopies; ++number) {
    fs::path copy = damaged_copy_path(file, number);
    if (entry_exists(copy)) continue;
    if (auto kept = platform::write_new_file(copy, bytes); !kept) {
      if (entry_exists(copy)) continue;  // taken meanwhile by an unlocked writer
      return fail(kept.error());
    }
    return copy;
  }
  return fail(Error::invalid_data(std::to_string(kMostDamagedCopies) +
                                  " damaged copies of the pulse file are kept beside it already"));
}

// The bytes of a file that is not a list may be all the alarms somebody had:
// they are kept before anything replaces them.
[[nodiscard]] Result<std::optional<fs::path>> keep_what_is_replaced(const fs::path& file,
                                                                    const PulseRead& read) {
  if (read.content == PulseContent::unreadable)
    return fail(Error::invalid_data("the pulse file " + platform::path_to_utf8_lossy(file) +
                                    " cannot be read, so it is left as it stands"));
  if (read.content != PulseContent::damaged) return std::optional<fs::path>();
  auto kept = keep_damaged(file, read.damaged_bytes);
  if (!kept)
    return fail(Error::invalid_data("the pulse file " + platform::path_to_utf8_lossy(file) +
                                    " is not a list of alarms and cannot be kept aside (" +
                                    kept.error().message + "), so it is left as it stands"));
  return std::optional<fs::path>(*kept);
}

}  // namespace

PulseRead read_pulse(const fs::path& file) {
  PulseRead read;
  if (!entry_exists(file)) return read;
  auto bytes = read_whole_file(file);
  if (!bytes) {
    read.content = PulseContent::unreadable;
    return read;
  }
  read.size = bytes->size();
  read.content = PulseContent::list;
  if (bytes->empty()) return read;
  PulseJson parsed = is_valid_utf8(*bytes) ? parse_json_limited<PulseJson>(*bytes)
                                           : PulseJson(PulseJson::value_t::discarded);
  if (parsed.is_discarded() || !parsed.is_array()) {
    read.content = PulseContent::damaged;
    read.damaged_bytes = std::move(*bytes);
    return read;
  }
  read.list = std::move(parsed);
  return read;
}

std::optional<PulseEntry> entry_from_json(const PulseJson& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string())
    return std::nullopt;
  auto seconds = epoch_from_json(*epoch);
  if (!seconds) return std::nullopt;
  return PulseEntry{message->get<std::string>(), *seconds, period_of(element)};
}

PulseJson entries_to_json(const std::vector<PulseEntry>& entries) {
  PulseJson list = PulseJson::array();
  for (const auto& entry : entries) {
    PulseJson alarm = PulseJson::object();
    alarm["epoch"] = entry.epoch;
    alarm["message"] = entry.message;
    if (entry.every) alarm["every"] = period_text(*entry.every);
    list.push_back(std::move(alarm));
  }
  return list;
}

Result<EditOutcome> edit_pulse_file(const fs::path& file, LockWait wait, const PulseEdit& edit) {
  KIV_TRY_ASSIGN(auto lock, lock_writers(file, wait));
  // The file as it is now, under the lock: whatever another writer put there
  // since the caller last looked is part of what the edit sees.
  PulseRead read = read_pulse(file);
  EditOutcome outcome;
  KIV_TRY_ASSIGN(bool write, edit(read.content, read.list));
  if (!write) return outcome;
  auto text = serialise(read.list);
  if (!text) return fail(Error::invalid_data("the alarm list cannot be written as JSON"));
  KIV_TRY_ASSIGN(outcome.damaged_kept, keep_what_is_replaced(file, read));
  KIV_TRY(replace_whole(file, *text));
  outcome.written = true;
  outcome.modified = modified_time(file);
  outcome.size = text->size();
  return outcome;
}

}  // namespace kiv::dorv
