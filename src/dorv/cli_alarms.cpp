// "dorv alarms <id>" and "dorv alarm <id> --cancel": the alarms set for an
// agent, in pulse-file order, and their removal.
#include "dorv/cli_alarms.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "dorv/cli_output.h"
#include "dorv/pulse_file.h"
#include "dorv/text_table.h"
#include "dorv/time_text.h"
#include "platform/console.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace {

// The period of a recurring alarm, "-" for a one-shot one.
std::string every_text(const PulseEntry& entry) {
  return entry.every ? period_text(*entry.every) : "-";
}

// The caller's single clock reading serves all rows. A time that local_clock_text cannot render
// shows as "?", so the row still appears with its epoch.
void print_table(const std::vector<PulseEntry>& entries, int64_t now) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(entries.size());
  for (const auto& entry : entries)
    cells.push_back({std::to_string(entry.epoch), local_clock_text(entry.epoch).value_or("?"),
                     time_until_text(entry.epoch, now), every_text(entry),
                     first_line(entry.message, 60)});
  (void)platform::write_stdout(
      render_table({"EPOCH", "LOCAL TIME", "WHEN", "EVERY", "MESSAGE"}, cells));
}

// Unlike the table, this carries the whole message and gives null for a missing local time or
// period.
void print_entries_json(const std::vector<PulseEntry>& entries, int64_t now) {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : entries) {
    auto local = local_clock_text(entry.epoch);
    // An alarm is due from its own second on: with epoch 100, "due" is false at now 99 and true at
    // now 100.
    list.push_back(
        {{"epoch", entry.epoch},
         {"local", local ? OrderedJson(*local) : OrderedJson(nullptr)},
         {"when", time_until_text(entry.epoch, now)},
         {"due", entry.epoch <= now},
         {"every", entry.every ? OrderedJson(period_text(*entry.every)) : OrderedJson(nullptr)},
         {"message", entry.message}});
  }
  print_json(list);
}

// The agent's pulse file in the home the environment names.
std::filesystem::path command_pulse_file(const std::string& agent_id) {
  // Both commands get their path here, so they resolve the same home and have called
  // make_pulse_dir before the file is used.
  const Home home = resolve_home();
  make_pulse_dir(home);
  return pulse_file_path(home, agent_id);
}

}  // namespace

int run_alarms(const std::string& agent_id, bool json) {
  const auto file = command_pulse_file(agent_id);
  auto snapshot = load_pulse_file(file);
  const auto& entries = snapshot.entries;
  // "No alarm" would hide a damaged file.
  if (snapshot.damaged) {
    // This returns before any output to standard output, so with json a damaged file gives no
    // array at all rather than an empty one.
    say("dorv: " + agent_id +
        "'s pulse file is not a list of alarms: " + platform::path_to_utf8_lossy(file));
    return 1;
  }
  const int64_t now = unix_time_secs();
  // With no alarms and json set, "[]" goes to standard output and the note below to standard
  // error; the exit code stays 0.
  if (json) print_entries_json(entries, now);
  if (entries.empty())
    say("no alarm is set for " + agent_id);
  else if (!json)
    print_table(entries, now);
  return 0;
}

int run_cancel_alarms(const std::string& agent_id, const std::string& match) {
  auto removed = cancel_alarms(command_pulse_file(agent_id), match);
  // The result has two layers: an error means the cancel failed, while a count of 0 means it ran
  // and matched nothing. Both exit with 1, but with different messages.
  if (!removed) {
    say("dorv: cannot cancel " + agent_id + "'s alarms: " + removed.error().message);
    return 1;
  }
  if (*removed == 0) {
    say("no alarm of " + agent_id + " matches \"" + match + "\": nothing was removed");
    return 1;
  }
  say("removed " + std::to_string(*removed) + (*removed == 1 ? " alarm" : " alarms") + " of " +
      agent_id);
  return 0;
}

}  // namespace kiv::dorv
