// The due-alarm drain: which cached alarms are due, firing each one as a
// TIMED PULSE notice into the agent's own spool, and keeping the cache and
// the pulse file in step.
//
// Runs on the listener's thread only. A fired alarm is never fired twice:
// once its notice is stored (or written to the agent) it leaves the cache
// and the file, and when its removal from the file cannot be written, it is
// owed and removed later. Nothing that goes wrong while storing a notice
// leaves fire_alarm; a notice that cannot be stored keeps its alarm due for
// the listener's next drain (UnspooledAlarms).
#include "dorv/alarm_drain.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/wall_clock.h"
#include "dorv/timed_pulse.h"
#include "platform/console.h"
#include "platform/local_time.h"

namespace kiv::dorv {

namespace {

// "%Y-%m-%dT%H:%M:%S" and the offset as ±HH:MM (seconds of an offset, which
// only historical zones have, are dropped as strftime's %:z does).
std::string format_stamp(const platform::LocalTime& t) {
  int64_t offset = t.utc_offset_secs;
  char sign = offset < 0 ? '-' : '+';
  int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, sign, static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return text;
}

// The target stamp of an epoch. An epoch that has no local time still fires;
// its text holds neither ")" nor ";" so the notice keeps the form of an alarm.
std::string target_text(int64_t epoch) {
  if (auto stamp = local_stamp(epoch)) return *stamp;
  return "unrepresentable epoch " + std::to_string(epoch);
}

// "\u{1b}" for the byte 0x1b.
std::string hex_escape(unsigned char byte) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u{%x}", static_cast<unsigned>(byte));
  return text;
}

// The message as a quoted debug string: \" \\ \n \t \r \0 and every other
// control character as \u{hex}; everything else, non-ASCII included, as is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += hex_escape(byte);
        else
          out += c;
    }
  }
  return out + "\"";
}

// "[(EPOCH, "message"), ...]"
std::string render_list(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(entries[i].epoch) + ", " + debug_quoted(entries[i].message) + ")";
  }
  return out + "]";
}

// The always-written lines: a failing standard error must not end the drain.
void write_diagnostic(const std::string& line) { (void)platform::write_stderr(line + "\n"); }

// How the spool write of one notice ended.
struct SpoolOutcome {
  enum class Kind { stored, error, fault } kind = Kind::stored;
  std::string error;  // the spool's text, for Kind::error
};

// The spool write, with every fault other than an error result contained
// here (a Stop, any exception) so that the drain goes on.
SpoolOutcome guarded_spool(std::string_view agent_id, const std::string& body, const Home& home) {
  try {
    auto stored = spool_message(agent_id, agent_id, body, home);
    if (!stored) return {SpoolOutcome::Kind::error, stored.error().message};
    return {};
  } catch (...) {
    return {SpoolOutcome::Kind::fault, {}};
  }
}

// Settles the owed alarms in the file. The file is merged rather than
// rewritten from the cache, so alarms appended after the cache was loaded
// stay, and the cache takes them over from the merged content.
std::optional<PulseFileSnapshot> settle_owed(std::vector<PulseEntry>& cache,
                                             std::vector<FiredAlarm>& owed,
                                             const std::filesystem::path& pulse_file) {
  if (owed.empty()) return std::nullopt;
  auto merged = settle_fired_alarms(pulse_file, owed);
  if (!merged) {
    print_trace("[DRAIN-DEBUG] removal of " + std::to_string(owed.size()) +
                " fired entries deferred: " + merged.error().message);
    return std::nullopt;
  }
  owed.clear();
  if (!*merged) return std::nullopt;
  cache = std::move((*merged)->entries);
  (*merged)->entries.clear();
  return std::move(*merged);
}

// The next occurrence of a fired recurring alarm, after `now`; none for a
// one-shot alarm, or for a series whose next occurrence lies beyond 64 bits
// (it fires this once).
std::optional<PulseEntry> rearmed(const PulseEntry& entry, int64_t now) {
  if (!entry.every) return std::nullopt;
  auto next = next_occurrence(entry.epoch, *entry.every, now);
  if (!next) return std::nullopt;
  PulseEntry again = entry;
  again.epoch = *next;
  return again;
}

bool listed(const std::vector<PulseEntry>& list, const PulseEntry& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Fires one due entry; false when it is kept for a later drain instead: its
// notice could be neither stored nor written to the agent. A kept alarm is
// reported at its first failure only, so a spool that fails for good costs
// one line per alarm and one spool write per drain.
bool fire_or_keep(const PulseEntry& entry, std::string_view agent_id, const Home& home,
                  UnspooledAlarms* unspooled) {
  if (!unspooled) {
    (void)fire_alarm(entry, agent_id, home);
    return true;
  }
  auto& reported = unspooled->reported;
  const bool known = listed(reported, entry);
  bool fired = fire_alarm(entry, agent_id, home, !known);
  if (!fired && unspooled->write_to_agent)
    fired = unspooled->write_to_agent(alarm_notice(entry, agent_id));
  if (fired) {
    std::erase(reported, entry);
    return true;
  }
  if (!known) {
    reported.push_back(entry);
    write_diagnostic("[FIRE-ERROR] alarm of " + std::string(agent_id) +
                     " kept in its pulse file until its notice can be delivered");
  }
  return false;
}

}  // namespace

std::optional<std::string> local_stamp(int64_t epoch) {
  auto local = platform::local_time_at(epoch);
  if (!local) return std::nullopt;
  return format_stamp(*local);
}

std::optional<int64_t> next_future_epoch(const std::vector<PulseEntry>& entries) {
  int64_t now = unix_time_secs();
  std::optional<int64_t> soonest;
  for (const auto& entry : entries) {
    if (entry.epoch > now && (!soonest || entry.epoch < *soonest)) soonest = entry.epoch;
  }
  return soonest;
}

DrainOutcome drain_due(const std::vector<PulseEntry>& entries, std::string_view agent_id,
                       const Home& home, int64_t now, UnspooledAlarms* unspooled) {
  // One time for the whole drain: an entry that falls due meanwhile waits for
  // the next one.
  DrainOutcome outcome;
  outcome.remaining.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.epoch > now || !fire_or_keep(entry, agent_id, home, unspooled)) {
      outcome.remaining.push_back(entry);
      continue;
    }
    FiredAlarm fired{entry, rearmed(entry, now)};
    if (fired.rearmed) outcome.remaining.push_back(*fired.rearmed);
    outcome.fired.push_back(std::move(fired));
    ++outcome.fired_count;
  }
  return outcome;
}

std::optional<PulseFileSnapshot> drain_due_into_cache(std::vector<PulseEntry>& cache,
                                                      std::vector<FiredAlarm>& owed,
                                                      std::string_view agent_id,
                                                      const std::filesystem::path& pulse_file,
                                                      const Home& home, int64_t now,
                                                      UnspooledAlarms* unspooled) {
  print_trace("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    print_trace("[DRAIN-DEBUG] cache empty, returning early");
    // Nothing to fire, but a rewrite still owed is paid now: left for a turn
    // with alarms, the fired alarm would stay in the file meanwhile, and a
    // listener started then would fire it again.
    return settle_owed(cache, owed, pulse_file);
  }
  if (trace_enabled())
    print_trace("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) +
                ", entries: " + render_list(cache));
  DrainOutcome outcome = drain_due(cache, agent_id, home, now, unspooled);
  print_trace("[DRAIN-DEBUG] fired=" + std::to_string(outcome.fired_count) +
              ", remaining=" + std::to_string(outcome.remaining.size()));
  if (outcome.fired_count > 0) {
    cache = std::move(outcome.remaining);
    owed.insert(owed.end(), outcome.fired.begin(), outcome.fired.end());
  }
  return settle_owed(cache, owed, pulse_file);
}

Message alarm_notice(const PulseEntry& entry, std::string_view agent_id) {
  return {std::string(agent_id), timed_pulse_text({target_text(entry.epoch),
                                                   target_text(unix_time_secs()), entry.message})};
}

bool fire_alarm(const PulseEntry& entry, std::string_view agent_id, const Home& home, bool report) {
  std::string fired = target_text(unix_time_secs());
  std::string target = target_text(entry.epoch);
  if (trace_enabled())
    print_trace("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target +
                " message=" + entry.message);
  std::string body = timed_pulse_text({target, fired, entry.message});
  SpoolOutcome outcome = guarded_spool(agent_id, body, home);
  std::string agent(agent_id);
  if (outcome.kind == SpoolOutcome::Kind::stored) {
    print_trace("[FIRE] spooled to " + agent);
    return true;
  }
  if (!report) return false;
  if (outcome.kind == SpoolOutcome::Kind::fault)
    write_diagnostic("[FIRE-PANIC] " + agent + ": Any { .. }");
  else
    write_diagnostic("[FIRE-ERROR] spool write failed for " + agent + ": " + outcome.error);
  return false;
}

}  // namespace kiv::dorv
