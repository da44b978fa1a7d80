/*
 * Keeps the pulse file's alarms in memory and decides from the file's time and size when to read
 * them again. After load at start-up, reload_if_changed picks up what others wrote, and drain
 * fires due alarms and takes over the file's state after a rewrite. Time, size and the moment of
 * the look must stay in step, since the next reload judges by all three.
 */
#include "dorv/alarm_cache.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/file_util.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/alarm_drain.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

// For trace lines only: the count is in the file clock's own ticks, not Unix seconds.
std::string render_time(const std::optional<fs::file_time_type>& time) {
  if (!time) return "None";
  return "Some(" + std::to_string(time->time_since_epoch().count()) + ")";
}

// Any failure gives nullopt, so a file that stays missing compares as unchanged.
std::optional<std::uintmax_t> size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

AlarmCache::AlarmCache(fs::path pulse_file) : file_(std::move(pulse_file)) {}

void AlarmCache::load() {
  auto snapshot = load_pulse_file(file_);
  entries_ = std::move(snapshot.entries);
  last_mtime_ = snapshot.modified;
  last_size_ = snapshot.size;
  taken_at_ = fs::file_time_type::clock::now();
}

void AlarmCache::reload_if_changed() {
  auto current = modified_time(file_);
  // Only a time recent at its look can hide a write; the size tells then.
  // One metadata read per turn otherwise.
  if (current == last_mtime_ && !time_may_hide_writes(last_mtime_, taken_at_)) return;
  auto current_size = size_of(file_);
  if (current == last_mtime_ && current_size == last_size_) {
    // Moving the look forward lets an ageing file time stop counting as recent, so later turns can
    // skip the size.
    taken_at_ = fs::file_time_type::clock::now();
    return;
  }
  print_trace("[POLL-DEBUG] mtime changed: " + render_time(last_mtime_) + " -> " +
              render_time(current));
  auto snapshot = load_pulse_file(file_);
  print_trace("[POLL-DEBUG] loaded " + std::to_string(snapshot.entries.size()) +
              " entries from pulse file");
  entries_ = apply_owed(std::move(snapshot.entries), owed_);
  // Without a time from the load, the values seen before it are kept, so a file that cannot be
  // read is not loaded again merely for lacking them.
  last_mtime_ = snapshot.modified ? snapshot.modified : current;
  last_size_ = snapshot.modified ? snapshot.size : current_size;
  taken_at_ = fs::file_time_type::clock::now();
}

void AlarmCache::drain(std::string_view agent_id, const Home& home,
                       std::function<bool(const Message&)> write_to_agent) {
  drain(unix_time_secs(), agent_id, home, std::move(write_to_agent));
}

void AlarmCache::drain(int64_t now, std::string_view agent_id, const Home& home,
                       std::function<bool(const Message&)> write_to_agent) {
  unspooled_.write_to_agent = std::move(write_to_agent);
  auto rewritten = drain_due_into_cache(entries_, owed_, agent_id, file_, home, now, &unspooled_);
  // The callback serves this drain only, while the list of alarms already reported stays for the
  // next.
  unspooled_.write_to_agent = nullptr;
  if (!rewritten) return;
  last_mtime_ = rewritten->modified;
  last_size_ = rewritten->size;
  taken_at_ = fs::file_time_type::clock::now();
}

std::optional<int64_t> AlarmCache::next_epoch() const { return next_future_epoch(entries_); }

}  // namespace kiv::dorv
