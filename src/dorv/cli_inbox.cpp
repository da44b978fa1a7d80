// "dorv inbox <id>": the messages waiting in an agent's spool, looked at
// without taking or marking any of them.
#include "dorv/cli_inbox.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/spool_inbox.h"
#include "common/wall_clock.h"
#include "dorv/cli_output.h"
#include "dorv/pulse_file.h"
#include "dorv/text_table.h"
#include "dorv/time_text.h"
#include "platform/console.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace {

constexpr std::size_t kPreviewLength = 60;

std::string sender_text(const InboxRow& row) {
  std::string from = row.from_id.empty() ? "-" : row.from_id;
  return row.held ? from + " (held)" : from;
}

void print_table(const std::vector<InboxRow>& rows, int64_t now) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows)
    cells.push_back({sender_text(row), duration_text(now - row.created_at),
                     std::to_string(row.body.size()) + " B", first_line(row.body, kPreviewLength)});
  (void)platform::write_stdout(render_table({"FROM", "AGE", "SIZE", "FIRST LINE"}, cells));
}

void print_rows_json(const std::vector<InboxRow>& rows, int64_t now) {
  OrderedJson list = OrderedJson::array();
  for (const auto& row : rows)
    list.push_back({{"id", row.id},
                    {"from", row.from_id},
                    {"created_at", row.created_at},
                    {"age_secs", now > row.created_at ? now - row.created_at : 0},
                    {"size", row.body.size()},
                    {"held", row.held},
                    {"body", row.body}});
  print_json(list);
}

}  // namespace

int run_inbox(const std::string& agent_id, bool json) {
  const Home home = resolve_home_and_dorvery();
  if (!entry_exists(perch_dir(home, agent_id))) {
    say("dorv: " + agent_id + " has no perch: no listener ran for it and nothing was sent to it");
    return 1;
  }
  auto rows = read_inbox(agent_id, home);
  if (!rows) {
    say("dorv: cannot read " + agent_id + "'s spool: " + rows.error().message);
    return 1;
  }
  const int64_t now = unix_time_secs();
  if (json) print_rows_json(*rows, now);
  if (rows->empty())
    say("no message waits for " + agent_id);
  else if (!json)
    print_table(*rows, now);
  return 0;
}

}  // namespace kiv::dorv
