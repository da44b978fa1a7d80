// "dorv agents": every agent that has a perch, with the state of its listener,
// what waits for it and when its next alarm falls due.
#include "dorv/cli_agents.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/info_json.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/sender.h"
#include "common/spool_inbox.h"
#include "common/types.h"
#include "common/wall_clock.h"
#include "dorv/cli_output.h"
#include "dorv/cli_sites.h"
#include "dorv/pulse_file.h"
#include "dorv/text_table.h"
#include "dorv/time_text.h"
#include "platform/console.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

struct AgentView {
  std::string id;
  std::string state;  // "listening, idle", "listening, busy", "not listening"
  std::optional<uint32_t> pid;
  std::optional<std::string> project;
  std::optional<std::size_t> waiting;  // nullopt when the spool cannot be read
  std::optional<int64_t> next_alarm;
  std::optional<std::string> since;
};

// The names of the perches: the directories of the dorvery folder whose
// names are ids.
std::set<std::string> perch_names(const Home& home) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dorvery_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    auto name = platform::path_to_utf8(it->path().filename());
    if (name && check_agent_id(*name)) names.insert(*name);
  }
  return names;
}

// The latest project of the record, else its working folder's name.
std::optional<std::string> project_of(const std::optional<InfoJson>& info) {
  if (!info) return std::nullopt;
  if (!info->project_history.empty()) return info->project_history.back();
  if (info->cwd) {
    auto name = platform::path_to_utf8(platform::path_from_utf8(*info->cwd).filename());
    if (name && !name->empty()) return name;
  }
  return std::nullopt;
}

std::optional<int64_t> earliest_alarm(const Home& home, std::string_view id) {
  auto entries = load_pulse_file(pulse_file_path(home, id)).entries;
  if (entries.empty()) return std::nullopt;
  return std::min_element(entries.begin(), entries.end(),
                          [](const auto& a, const auto& b) { return a.epoch < b.epoch; })
      ->epoch;
}

// A registry row counts only while its process runs: the row of a listener
// that was killed stays behind until a sender cleans it up.
AgentView view_of(const std::string& id, const std::optional<RegistryRow>& row, const Home& home) {
  AgentView view;
  view.id = id;
  const bool listening = row && row->pid && process_alive(*row->pid);
  if (listening) {
    view.state = is_idle_ready(perch_dir(home, id)) ? "listening, idle" : "listening, busy";
    view.pid = row->pid;
    view.since = row->started;
  } else {
    view.state = "not listening";
  }
  view.project = project_of(read_info(perch_dir(home, id)));
  if (auto waiting = read_inbox(id, home)) view.waiting = waiting->size();
  view.next_alarm = earliest_alarm(home, id);
  return view;
}

std::string alarm_text(std::optional<int64_t> epoch, int64_t now) {
  if (!epoch) return "-";
  return local_clock_text(*epoch).value_or(std::to_string(*epoch)).substr(0, 16) + " (" +
         time_until_text(*epoch, now) + ")";
}

void print_table(const std::vector<AgentView>& views, int64_t now) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(views.size());
  for (const auto& v : views)
    rows.push_back({v.id, v.state, v.pid ? std::to_string(*v.pid) : "-", v.project.value_or("-"),
                    v.waiting ? std::to_string(*v.waiting) : "?", alarm_text(v.next_alarm, now),
                    v.since.value_or("-")});
  (void)platform::write_stdout(render_table(
      {"AGENT", "STATE", "PID", "PROJECT", "WAITING", "NEXT ALARM", "LISTENING SINCE"}, rows));
}

OrderedJson optional_json(const auto& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson views_json(const std::vector<AgentView>& views, int64_t now) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : views) {
    OrderedJson alarm = nullptr;
    if (v.next_alarm)
      alarm = {{"epoch", *v.next_alarm},
               {"local", optional_json(local_clock_text(*v.next_alarm))},
               {"when", time_until_text(*v.next_alarm, now)}};
    list.push_back({{"id", v.id},
                    {"state", v.state},
                    {"pid", optional_json(v.pid)},
                    {"project", optional_json(v.project)},
                    {"waiting", optional_json(v.waiting)},
                    {"next_alarm", alarm},
                    {"listening_since", optional_json(v.since)}});
  }
  return list;
}

// Every agent with a perch or a registry row below `home`, by id; nullopt
// when the registry cannot be read.
std::optional<std::vector<AgentView>> collect_views(const Home& home) {
  make_dorvery_dir(home);
  auto rows = list_agents(home);
  if (!rows) {
    say("dorv: cannot read the registry: " + rows.error().message);
    return std::nullopt;
  }
  std::map<std::string, RegistryRow> by_id;
  for (auto& row : *rows) by_id.emplace(row.id, std::move(row));
  std::set<std::string> ids = perch_names(home);
  for (const auto& [id, row] : by_id)
    if (check_agent_id(id)) ids.insert(id);
  // The pulse folder is made as soon as there is an agent to show the alarms of.
  if (!ids.empty()) make_pulse_dir(home);
  std::vector<AgentView> views;
  for (const auto& id : ids) {
    auto row = by_id.find(id);
    views.push_back(
        view_of(id, row == by_id.end() ? std::nullopt : std::optional(row->second), home));
  }
  return views;
}

}  // namespace

OrderedJson local_agents_json(const Home& home, int64_t now) {
  auto views = collect_views(home);
  return views ? views_json(*views, now) : OrderedJson::array();
}

int run_agents(bool json, bool sites) {
  const Home home = resolve_home();
  auto views = collect_views(home);
  if (!views) return 1;
  const int64_t now = unix_time_secs();
  if (sites) return run_agents_with_sites(home, views_json(*views, now), json, now);
  if (json) print_json(views_json(*views, now));
  if (views->empty())
    say("no agent has a perch yet");
  else if (!json)
    print_table(*views, now);
  return 0;
}

}  // namespace kiv::dorv
