// "dorv inbox <id>": the messages waiting in an agent's spool, looked at
// without taking or marking any of them; with --take, taken and handed over
// as the listener hands them to its agent.
#include "dorv/cli_inbox.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/spool.h"
#include "common/spool_inbox.h"
#include "common/wall_clock.h"
#include "dorv/cli_output.h"
#include "dorv/event_text.h"
#include "dorv/pulse_file.h"
#include "dorv/text_table.h"
#include "dorv/time_text.h"
#include "platform/console.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace {

constexpr std::size_t kPreviewLength = 60;

// A row without a sender shows "-", so a held one reads "- (held)".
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

// The age is clamped: a row created at 105 and looked at when now is 100 gives 0, not -5.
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

// Says the reason itself, so a caller only has to return 1 on false.
bool has_perch(const Home& home, const std::string& agent_id) {
  if (entry_exists(perch_dir(home, agent_id))) return true;
  say("dorv: " + agent_id + " has no perch: no listener ran for it and nothing was sent to it");
  return false;
}

// The taken rows as the listener writes them: one EVENT line each.
std::string taken_events(const std::string& agent_id, const std::vector<SpoolRow>& rows) {
  std::string out;
  for (const auto& row : rows) out += render_event(agent_id, {row.from_id, row.body});
  return out;
}

// Returns the text instead of printing it, because run_inbox_take must see whether the write
// succeeded to decide on putting the messages back.
std::string taken_json(const std::string& agent_id, const std::vector<SpoolRow>& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& row : rows) {
    std::string event = render_event(agent_id, {row.from_id, row.body});
    // The pop relies on render_event ending its text with a line feed; in JSON the event stands as
    // a plain string value.
    event.pop_back();  // the line feed
    list.push_back({{"id", row.id},
                    {"from", row.from_id},
                    {"created_at", row.created_at},
                    {"body", row.body},
                    {"event", event}});
  }
  return list.dump() + "\n";
}

}  // namespace

int run_inbox_take(const std::string& agent_id, bool json) {
  const Home home = resolve_home_and_dorvery();
  if (!has_perch(home, agent_id)) return 1;
  // From here on the rows are out of the spool's pending set, so a later exit that has not shown
  // them must hand them back.
  auto rows = take_pending_rows(agent_id, home);
  if (!rows) {
    say("dorv: cannot take " + agent_id + "'s messages: " + rows.error().message);
    return 1;
  }
  // Nothing was taken, so nothing can be lost: json readers still get a valid empty array, and the
  // exit code is 0.
  if (rows->empty()) {
    if (json) (void)platform::write_stdout("[]\n");
    say("no message waits for " + agent_id);
    return 0;
  }
  // One write: the output reached the reader whole, or the messages go back.
  auto written =
      platform::write_stdout(json ? taken_json(agent_id, *rows) : taken_events(agent_id, *rows));
  if (!written) {
    // Only the sender and body are handed back; the row's id and created_at are not passed along.
    std::vector<Message> back;
    for (const auto& row : *rows) back.push_back({row.from_id, row.body});
    auto stored = put_back_messages(agent_id, back, home);
    // Both outcomes exit with 1, since the reader did not get the output; the text tells whether
    // the messages are still in the spool.
    say(stored ? "dorv: cannot write the messages; they wait in the spool again"
               : "dorv: cannot write the messages, nor put them back: " + stored.error().message);
    return 1;
  }
  // This goes to standard error, which keeps standard output to the events or the array alone.
  say("took " + std::to_string(rows->size()) + (rows->size() == 1 ? " message" : " messages") +
      " for " + agent_id + " (marked delivered)");
  return 0;
}

int run_inbox(const std::string& agent_id, bool json) {
  const Home home = resolve_home_and_dorvery();
  if (!has_perch(home, agent_id)) return 1;
  auto rows = read_inbox(agent_id, home);
  if (!rows) {
    say("dorv: cannot read " + agent_id + "'s spool: " + rows.error().message);
    return 1;
  }
  // One reading, taken after the rows are loaded, gives all ages the same reference point.
  const int64_t now = unix_time_secs();
  // For an empty spool json prints "[]" and the note follows on standard error; the table is
  // skipped in both cases.
  if (json) print_rows_json(*rows, now);
  if (rows->empty())
    say("no message waits for " + agent_id);
  else if (!json)
    print_table(*rows, now);
  return 0;
}

}  // namespace kiv::dorv
