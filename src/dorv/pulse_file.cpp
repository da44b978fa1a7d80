// The pulse file's operations as edits of the one locked read-modify-write
// step (pulse_store.h): scheduling appends, cancelling and the drain's
// rewrite remove, write_pulse_file replaces. Reading goes through the same
// reader as every edit.
#include "dorv/pulse_file.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "dorv/pulse_store.h"
#include "platform/clock.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

// A writer holds the lock for a few file operations. A scheduler waits for it
// long, since writing without it can lose alarms of other writers; only a
// holder stuck for that long (a suspended process) makes it go ahead.
constexpr LockWait kSchedulerWait{std::chrono::milliseconds(30000), true};
// A cancel was asked for by a person, who can wait as long; it never goes
// ahead without the lock.
constexpr LockWait kCancelWait{std::chrono::milliseconds(30000), false};
// The listener's rewrite waits less, so that a stuck holder cannot stop its
// loop; it never goes ahead without the lock but leaves the removal owed.
constexpr LockWait kDrainWait{std::chrono::milliseconds(2000), false};

// Settles `entry` against the first pending fired alarm it is: true when it
// was one (and is then removed), with its re-armed occurrence in `rearmed`.
bool settle_one(std::vector<FiredAlarm>& pending, const PulseEntry& entry,
                std::optional<PulseEntry>& rearmed) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->fired == entry) {
      rearmed = std::move(it->rearmed);
      pending.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<int64_t> epoch_named_by(std::string_view match) {
  if (match.empty() || match[0] == '-') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), value);
  if (ec != std::errc() || end != match.data() + match.size()) return std::nullopt;
  return value;
}

// Whether a cancel of `match` takes the element: its message is the text, or
// its integer epoch the number.
bool cancel_takes(const PulseJson& element, std::string_view match, std::optional<int64_t> epoch) {
  if (!element.is_object()) return false;
  auto message = element.find("message");
  if (message != element.end() && message->is_string() &&
      message->get_ref<const std::string&>() == match)
    return true;
  auto at = element.find("epoch");
  if (!epoch || at == element.end() || !at->is_number_integer()) return false;
  if (at->is_number_unsigned()) return at->get<uint64_t>() == static_cast<uint64_t>(*epoch);
  return at->get<int64_t>() == *epoch;
}

}  // namespace

void append_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                  std::string_view message) {
  (void)schedule_alarm(home, agent_id, epoch, message);
}

Result<ScheduledAlarm> schedule_alarm(const Home& home, std::string_view agent_id, int64_t epoch,
                                      std::string_view message, std::optional<AlarmPeriod> every) {
  KIV_TRY(check_agent_id(agent_id));
  if (!is_valid_utf8(message))
    return fail(Error::invalid_argument("the alarm's message is not valid UTF-8"));
  const fs::path file = pulse_file_path(home, agent_id);
  KIV_TRY(ensure_pulse_folder(file.parent_path()));
  // Whatever the file holds stays as parsed, valid alarm or not; a malformed
  // file starts a new list (and is kept aside by the edit step).
  auto append = [&](PulseContent, PulseJson& list) -> Result<bool> {
    PulseJson alarm = PulseJson::object();
    alarm["epoch"] = epoch;
    alarm["message"] = message;
    alarm["purpose"] = message;
    if (every) alarm["every"] = period_text(*every);
    list.push_back(std::move(alarm));
    return true;
  };
  KIV_TRY_ASSIGN(auto outcome, edit_pulse_file(file, kSchedulerWait, append));
  return ScheduledAlarm{outcome.damaged_kept};
}

PulseFileSnapshot load_pulse_file(const fs::path& path) {
  PulseFileSnapshot snapshot;
  if (!entry_exists(path)) return snapshot;
  // The time is read before the content: a replacement in between makes the
  // next look see a new time and read again, never the reverse.
  snapshot.modified = modified_time(path);
  PulseRead read = read_pulse(path);
  if (read.content == PulseContent::missing) return snapshot;
  if (read.content != PulseContent::unreadable) snapshot.size = read.size;
  snapshot.damaged = read.content != PulseContent::list;
  for (const auto& element : read.list) {
    if (auto entry = entry_from_json(element)) snapshot.entries.push_back(std::move(*entry));
  }
  return snapshot;
}

void write_pulse_file(const fs::path& path, const std::vector<PulseEntry>& entries) {
  if (!ensure_pulse_folder(path.parent_path())) return;
  auto replace = [&](PulseContent, PulseJson& list) -> Result<bool> {
    list = entries_to_json(entries);
    return true;
  };
  (void)edit_pulse_file(path, kSchedulerWait, replace);
}

Result<std::size_t> cancel_alarms(const fs::path& path, std::string_view match) {
  const auto epoch = epoch_named_by(match);
  std::size_t removed = 0;
  auto cancel = [&](PulseContent content, PulseJson& list) -> Result<bool> {
    if (content == PulseContent::damaged || content == PulseContent::unreadable)
      return fail(Error::invalid_data("the pulse file " + platform::path_to_utf8_lossy(path) +
                                      " is not a list of alarms"));
    PulseJson kept = PulseJson::array();
    for (auto& element : list)
      if (!cancel_takes(element, match, epoch)) kept.push_back(std::move(element));
    removed = list.size() - kept.size();
    list = std::move(kept);
    return removed > 0;
  };
  KIV_TRY(edit_pulse_file(path, kCancelWait, cancel));
  return removed;
}

Result<std::optional<PulseFileSnapshot>> settle_fired_alarms(const fs::path& path,
                                                             const std::vector<FiredAlarm>& fired) {
  if (fired.empty()) return std::nullopt;
  PulseFileSnapshot written;
  // The rest is written as write_pulse_file writes a list: valid alarms only.
  // A file that holds none of the fired alarms is left alone, with its time.
  auto settle = [&](PulseContent content, PulseJson& list) -> Result<bool> {
    if (content != PulseContent::list) return false;
    std::vector<FiredAlarm> pending = fired;
    for (const auto& element : list) {
      auto entry = entry_from_json(element);
      if (!entry) continue;
      std::optional<PulseEntry> rearmed;
      if (!settle_one(pending, *entry, rearmed))
        written.entries.push_back(std::move(*entry));
      else if (rearmed)
        written.entries.push_back(std::move(*rearmed));
    }
    if (pending.size() == fired.size()) return false;
    list = entries_to_json(written.entries);
    return true;
  };
  KIV_TRY_ASSIGN(auto outcome, edit_pulse_file(path, kDrainWait, settle));
  if (!outcome.written) return std::nullopt;
  written.modified = outcome.modified;
  written.size = outcome.size;
  return written;
}

std::vector<PulseEntry> apply_owed(std::vector<PulseEntry> entries,
                                   const std::vector<FiredAlarm>& owed) {
  std::vector<FiredAlarm> pending = owed;
  std::vector<PulseEntry> settled;
  settled.reserve(entries.size());
  for (auto& entry : entries) {
    std::optional<PulseEntry> rearmed;
    if (!settle_one(pending, entry, rearmed))
      settled.push_back(std::move(entry));
    else if (rearmed)
      settled.push_back(std::move(*rearmed));
  }
  return settled;
}

}  // namespace kiv::dorv
